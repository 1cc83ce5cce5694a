/*
 * Reads the remote host, port, protocol and direction out of a flow record, then wraps them with
 * the process attribution. makeFlowIdentity comes first: it prefers the socket's data and falls
 * back on urlHostAndPort for what is missing; makeFlowContext then takes over the finished
 * identity. Endpoint and URL ports share one digit parser but treat numbers that are too large
 * differently. The functions keep no state, and unreadable text gives absent values.
 */
#include "flow-filter-extension/FlowContextFactory.hpp"

#include <string>
#include <utility>

namespace corvagate::FlowContextFactory {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits only, saturating at `limit` + 1 so that any longer number still reads as too large.
std::optional<std::uint32_t> decimal(std::string_view digits, std::uint32_t limit) {
    if (digits.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (const char c : digits) {
        if (!isDigit(c)) return std::nullopt;
        value = value * 10u + static_cast<std::uint32_t>(c - '0');
        // With limit 65535, "700001" reaches 70000, is set to 65536, then becomes 655361 and is
        // set to 65536 again. The value thus never grows enough to overflow 32 bits, while a later
        // non-digit is still noticed.
        if (value > limit) value = limit + 1u;
    }
    return value;
}

std::optional<std::uint16_t> portNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    const auto value = decimal(text, 65535u);
    // "+443" gives 443 and "-0" gives 0, but "-1", "65536" and a lone sign give nothing.
    if (!value || *value > 65535u || (negative && *value != 0)) return std::nullopt;
    return static_cast<std::uint16_t>(*value);
}

}  // namespace

std::optional<NetworkEndpoint> networkEndpoint(const std::optional<platform::NetworkFilterHostEndpoint>& endpoint) {
    if (!endpoint) return std::nullopt;
    const auto port = portNumber(endpoint->port);
    if (!port) return std::nullopt;
    return NetworkEndpoint{endpoint->hostname, *port};
}

UrlHostAndPort urlHostAndPort(std::string_view url) {
    const auto colon = url.find(':');
    if (colon == std::string_view::npos || url.substr(colon + 1, 2) != "//") return {};
    std::string_view authority = url.substr(colon + 3);
    // The path must be cut off before the search for '@', or an '@' in the path or query would be
    // taken for the end of the user part.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

    std::string_view host;
    std::string_view rest;
    // Brackets are handled first because the address has colons of its own: "[a::b]:443" gives
    // host "a::b" and rest ":443".
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos) return {};
        host = authority.substr(1, close - 1);
        rest = authority.substr(close + 1);
    } else {
        const auto portColon = authority.find(':');
        host = authority.substr(0, portColon);
        rest = portColon == std::string_view::npos ? std::string_view{} : authority.substr(portColon);
    }
    UrlHostAndPort result;
    if (!host.empty()) result.host = std::string(host);
    // A bare trailing colon, as in "host:", counts as no port.
    if (rest.size() > 1 && rest.front() == ':') {
        if (const auto port = decimal(rest.substr(1), 65535u)) {
            // Unlike an endpoint's port, one that is too large is clamped: "70000" comes back from
            // decimal as 65536 and is stored as 65535.
            result.port = static_cast<std::uint16_t>(*port > 65535u ? 65535u : *port);
        }
    }
    return result;
}

FlowIdentity makeFlowIdentity(const platform::NetworkFilterFlow& flow, Timestamp now) {
    const platform::NetworkFilterSocketFlow* socket = flow.socketFlow ? &*flow.socketFlow : nullptr;
    // An endpoint with an unreadable port is absent as a whole, so its host is not used either and
    // the URL may supply both.
    std::optional<NetworkEndpoint> remote = socket ? networkEndpoint(socket->remoteEndpoint) : std::nullopt;
    std::optional<NetworkEndpoint> local = socket ? networkEndpoint(socket->localEndpoint) : std::nullopt;

    std::optional<Text> hostText;
    std::optional<std::uint16_t> port;
    if (socket && socket->remoteHostname) {
        hostText = Text(*socket->remoteHostname);
    } else if (remote) {
        hostText = remote->host;
    }
    if (remote) port = remote->port;
    // A remote endpoint has already set both values, so the URL is parsed only without one. A
    // socket's host name can then be paired with the URL's port.
    if ((!hostText || !port) && flow.url) {
        const UrlHostAndPort fromUrl = urlHostAndPort(*flow.url);
        if (!hostText && fromUrl.host) hostText = Text(*fromUrl.host);
        if (!remote) port = fromUrl.port;
    }

    // Stays unknown without a socket flow or for protocols other than those below.
    TransportProtocol protocol = TransportProtocol::unknown;
    if (socket && socket->socketProtocol == platform::networkFilterProtocolTCP) protocol = TransportProtocol::tcp;
    // A UDP-Lite flow is decided as the UDP flow it is: the rules know TCP and UDP only.
    if (socket && (socket->socketProtocol == platform::networkFilterProtocolUDP ||
                   socket->socketProtocol == platform::networkFilterProtocolUDPLite))
        protocol = TransportProtocol::udp;

    return FlowIdentity{
        Text(flow.identifier.string()),
        flow.sourceAppAuditToken,
        flow.sourceProcessAuditToken,
        flow.direction == platform::NetworkFilterFlowDirection::inbound ? FlowDirection::inbound
                                                                        : FlowDirection::outbound,
        protocol,
        std::move(local),
        std::move(remote),
        std::move(hostText),
        port,
        now,
    };
}

FlowContext makeFlowContext(FlowIdentity identity, ProcessGraphCorrelation correlation) {
    FlowContext context;
    // Copied before the next line moves the identity away; in the other order the host text would
    // be read from a moved-from object.
    context.matchedHostname = identity.hostText;
    context.flow = std::move(identity);
    context.matchedProcessNode = std::move(correlation.matchedProcessNode);
    context.ancestorChain = std::move(correlation.ancestorChain);
    context.ancestorChainCut = correlation.ancestorChainCut;
    context.dnsConfidence = DNSConfidence::unknown;
    context.networkProfile = NetworkProfile::default_;
    return context;
}

}  // namespace corvagate::FlowContextFactory

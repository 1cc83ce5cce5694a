/*
 * Checks how FlowContextFactory turns a platform flow record into a FlowIdentity, and that
 * identity plus a process correlation into a FlowContext. The first two tests pin the parsers for
 * endpoint port text and for URLs. The next two drive makeFlowIdentity, where the results of such
 * parsing compete as sources for host and port. The last covers makeFlowContext, which takes the
 * finished identity. The cases are mostly tables, and nearly every check in a loop prints its
 * input or case name, so a failure points to its row.
 */
#include "flow-filter-extension/FlowContextFactory.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvagate {
namespace {

using platform::NetworkFilterFlow;
using platform::NetworkFilterFlowDirection;
using platform::NetworkFilterHostEndpoint;
using platform::NetworkFilterSocketFlow;

// The whole text has to be a number, with an optional sign and leading zeros: "+80" and "0080"
// both give 80, and "-0" gives 0. Spaces on either side, a lone sign and empty text are refused.
// So is anything above 65535, including digits too many for a 64-bit integer.
TEST(FlowContextFactory, EndpointPortTextMustBeAWholeNumberUpTo65535) {
    const struct {
        const char* port;
        // Absent means that the whole endpoint is refused, not that it comes back without a port.
        std::optional<std::uint16_t> expected;
    } cases[] = {
        {"443", 443},
        {"0", 0},
        {"65535", 65535},
        {"+80", 80},
        {"-0", 0},
        {"0080", 80},
        {"65536", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"-1", std::nullopt},
        {"", std::nullopt},
        {" 80", std::nullopt},
        {"80 ", std::nullopt},
        {"http", std::nullopt},
        {"+", std::nullopt},
    };
    for (const auto& c : cases) {
        // The capitals and the trailing space would show any trimming or case folding of the host.
        const auto endpoint = FlowContextFactory::networkEndpoint(NetworkFilterHostEndpoint{"Example.COM ", c.port});
        if (!c.expected) {
            EXPECT_EQ(endpoint, std::nullopt) << c.port;
            continue;
        }
        // An assertion rather than an expectation, because the lines below dereference the
        // endpoint.
        ASSERT_TRUE(endpoint) << c.port;
        EXPECT_EQ(endpoint->host.str(), "Example.COM ");  // kept as given
        EXPECT_EQ(endpoint->port, *c.expected) << c.port;
    }
    EXPECT_EQ(FlowContextFactory::networkEndpoint(std::nullopt), std::nullopt);
}

// Out-of-range ports differ here from endpoint text: 99999 in a URL is clamped to 65535, while an
// endpoint with 65536 is refused. No port is inferred from the scheme, so plain https yields none.
// IPv6 hosts lose their brackets, and the colon in "user:pw@" is not mistaken for the one before
// the port.
TEST(FlowContextFactory, UrlHostAndPort) {
    const struct {
        const char* url;
        std::optional<std::string> host;
        std::optional<std::uint16_t> port;
    } cases[] = {
        {"https://example.com/path", "example.com", std::nullopt},
        {"https://user:pw@example.com:8443/x?y#z", "example.com", 8443},
        {"http://[2001:db8::1]:8080/", "2001:db8::1", 8080},
        {"http://[::1]/", "::1", std::nullopt},
        {"http://example.com:99999/", "example.com", 65535},
        {"http://example.com:/", "example.com", std::nullopt},
        {"file:///etc/hosts", std::nullopt, std::nullopt},
        {"mailto:someone@example.com", std::nullopt, std::nullopt},
        {"not a url", std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto parsed = FlowContextFactory::urlHostAndPort(c.url);
        EXPECT_EQ(parsed.host, c.host) << c.url;
        EXPECT_EQ(parsed.port, c.port) << c.url;
    }
}

// The local endpoint is fixed and well formed, so a socket flow made here should always yield one.
// Protocol 6 is TCP.
NetworkFilterSocketFlow socketFlow(std::optional<std::string> remoteHostname,
                                   std::optional<NetworkFilterHostEndpoint> remote, int protocol = 6) {
    return NetworkFilterSocketFlow{NetworkFilterHostEndpoint{"10.0.0.2", "50000"}, std::move(remote),
                                   std::move(remoteHostname), protocol};
}

// Host and port fall back separately. With endpoint port "x", the host name still supplies the
// host while the port comes from the URL, 8443. An endpoint whose port does not parse is dropped
// whole, address included: with port "70000" and no host name, the host is url.example, not
// 203.0.113.7.
TEST(FlowContextFactory, HostTextAndPortFallBackFromHostNameToEndpointToUrl) {
    const struct {
        const char* name;
        std::optional<NetworkFilterSocketFlow> socket;
        std::optional<std::string> url;
        std::optional<std::string> hostText;
        std::optional<std::uint16_t> port;
        bool hasRemote;
    } cases[] = {
        {"host name and endpoint", socketFlow("api.example.com", NetworkFilterHostEndpoint{"203.0.113.7", "443"}),
         "https://url.example:8443/", "api.example.com", 443, true},
        {"endpoint only", socketFlow(std::nullopt, NetworkFilterHostEndpoint{"203.0.113.7", "443"}),
         "https://url.example:8443/", "203.0.113.7", 443, true},
        {"bad endpoint port, host name", socketFlow("api.example.com", NetworkFilterHostEndpoint{"203.0.113.7", "x"}),
         "https://url.example:8443/", "api.example.com", 8443, false},
        {"endpoint port above range", socketFlow(std::nullopt, NetworkFilterHostEndpoint{"203.0.113.7", "70000"}),
         "https://url.example:8443/", "url.example", 8443, false},
        {"no endpoint, URL without port", socketFlow(std::nullopt, std::nullopt), "https://url.example/", "url.example",
         std::nullopt, false},
        {"nothing", socketFlow(std::nullopt, std::nullopt), std::nullopt, std::nullopt, std::nullopt, false},
        {"not a socket flow", std::nullopt, "http://url.example:81/", "url.example", 81, false},
    };
    for (const auto& c : cases) {
        NetworkFilterFlow flow;
        flow.socketFlow = c.socket;
        flow.url = c.url;
        const FlowIdentity identity = FlowContextFactory::makeFlowIdentity(flow, Timestamp{});
        EXPECT_EQ(identity.hostText, c.hostText ? std::optional<Text>(*c.hostText) : std::nullopt) << c.name;
        EXPECT_EQ(identity.port, c.port) << c.name;
        EXPECT_EQ(identity.remoteEndpoint.has_value(), c.hasRemote) << c.name;
        // Expected exactly when there is a socket flow, whatever becomes of the remote endpoint.
        EXPECT_EQ(identity.localEndpoint.has_value(), c.socket.has_value()) << c.name;
    }
}

// Only inbound maps to inbound; any, and a value outside the enum such as 9, count as outbound.
// Protocols other than TCP, UDP and UDP-Lite are unknown, as is a flow without a socket.
TEST(FlowContextFactory, IdentityCarriesTheRecordAndMapsDirectionAndProtocol) {
    NetworkFilterFlow flow;
    flow.identifier = *Uuid::parse("0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    flow.sourceAppAuditToken = std::vector<std::uint8_t>(32, 1);
    flow.sourceProcessAuditToken = std::vector<std::uint8_t>(7, 2);
    // The odd 123 milliseconds would expose a timestamp cut to whole seconds.
    const Timestamp now = Timestamp{} + std::chrono::milliseconds(1'700'000'000'123);

    const struct {
        NetworkFilterFlowDirection direction;
        std::optional<int> protocol;  // absent: not a socket flow
        FlowDirection expectedDirection;
        TransportProtocol expectedProtocol;
    } cases[] = {
        {NetworkFilterFlowDirection::inbound, 6, FlowDirection::inbound, TransportProtocol::tcp},
        {NetworkFilterFlowDirection::outbound, 17, FlowDirection::outbound, TransportProtocol::udp},
        {NetworkFilterFlowDirection::outbound, 136, FlowDirection::outbound, TransportProtocol::udp},      // UDP-Lite
        {NetworkFilterFlowDirection::outbound, 132, FlowDirection::outbound, TransportProtocol::unknown},  // SCTP
        {NetworkFilterFlowDirection::any, 1, FlowDirection::outbound, TransportProtocol::unknown},
        {static_cast<NetworkFilterFlowDirection>(9), std::nullopt, FlowDirection::outbound, TransportProtocol::unknown},
    };
    for (const auto& c : cases) {
        flow.direction = c.direction;
        // The flow is shared by all rows, so without this reset the last row would keep the socket
        // of the row before and no longer test a flow without one.
        flow.socketFlow.reset();
        if (c.protocol) flow.socketFlow = socketFlow(std::nullopt, NetworkFilterHostEndpoint{"::1", "53"}, *c.protocol);
        const FlowIdentity identity = FlowContextFactory::makeFlowIdentity(flow, now);
        EXPECT_EQ(identity.direction, c.expectedDirection);
        EXPECT_EQ(identity.transportProtocol, c.expectedProtocol);
        // Parsed from lower case above, the identifier comes out in upper case.
        EXPECT_EQ(identity.extensionGeneratedID.str(), "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D");
        EXPECT_EQ(identity.sourceAppAuditToken, flow.sourceAppAuditToken);
        EXPECT_EQ(identity.sourceProcessAuditToken, flow.sourceProcessAuditToken);  // unchanged, even when short
        EXPECT_EQ(identity.timestamp, now);
    }
}

TEST(FlowContextFactory, ContextRepeatsHostTextAndTakesTheCorrelation) {
    FlowIdentity identity;
    identity.hostText = Text("example.com");
    ProcessNode node;
    node.identity.pid = 42;
    ProcessNode parent;
    parent.identity.pid = 1;

    const FlowContext context = FlowContextFactory::makeFlowContext(
        identity, ProcessGraphCorrelation{node, {parent}, AncestorChainCut::parentGone});
    EXPECT_EQ(context.flow, identity);
    EXPECT_EQ(context.matchedHostname, std::optional<Text>("example.com"));
    EXPECT_EQ(context.matchedProcessNode, node);
    EXPECT_EQ(context.ancestorChain, std::vector<Shared<ProcessNode>>{parent});
    EXPECT_EQ(context.ancestorChainCut, AncestorChainCut::parentGone);
    // Neither argument supplies these two, so they hold fixed starting values.
    EXPECT_EQ(context.dnsConfidence, DNSConfidence::unknown);
    EXPECT_EQ(context.networkProfile, NetworkProfile::default_);

    // With no host text and no correlation, both matches stay absent rather than becoming empty
    // values.
    const FlowContext bare = FlowContextFactory::makeFlowContext(FlowIdentity{}, {});
    EXPECT_EQ(bare.matchedHostname, std::nullopt);
    EXPECT_EQ(bare.matchedProcessNode, std::nullopt);
}

}  // namespace
}  // namespace corvagate

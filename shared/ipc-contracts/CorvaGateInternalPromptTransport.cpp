/*
 * Judges a flow by its direction, protocol, port and host, and builds the fixed allow decision for
 * the prompt connection. Neither function keeps state, and bypassDecision ignores its argument, so
 * it is meant to follow a true from shouldBypass.
 */
#include "ipc-contracts/CorvaGateInternalPromptTransport.hpp"

#include <array>
#include <optional>

#include "foundation/Text.hpp"

namespace corvagate {
namespace {

constexpr std::array<std::string_view, 3> loopbackHosts{"127.0.0.1", "::1", "localhost"};

bool isLoopbackHost(std::string_view host) {
    const std::string normalized = lowercased(trimCharacters(trimWhitespaceAndNewlines(host), "[]"));
    if (normalized.empty()) return false;
    for (std::string_view loopback : loopbackHosts) {
        if (normalized == loopback) return true;
    }
    return false;
}

}  // namespace

bool CorvaGateInternalPromptTransport::shouldBypass(const FlowContext& context) {
    const FlowIdentity& flow = context.flow;
    if (flow.direction != FlowDirection::outbound || flow.transportProtocol == TransportProtocol::udp) return false;

    // Asked of every flow: the host's text is looked at only for the listener's port.
    std::optional<std::uint16_t> port = flow.port;
    if (!port && flow.remoteEndpoint) port = flow.remoteEndpoint->port;
    // An absent port is unequal to listenerPort, so a flow without any port ends here.
    if (port != listenerPort) return false;

    if (flow.remoteEndpoint) return isLoopbackHost(flow.remoteEndpoint->host.view());
    return flow.hostText && isLoopbackHost(flow.hostText->view());
}

FlowDecision CorvaGateInternalPromptTransport::bypassDecision(const FlowContext&) {
    FlowDecision decision;
    decision.action = FlowDecisionAction::allow;
    decision.reasonCode = Text(bypassReasonCode);
    decision.latencyMs = 0;
    return decision;
}

}  // namespace corvagate

/*
 * Pins down which flows pass as the program's own prompt traffic to the loopback listener on port
 * 27839, and what the decision for such a flow contains. Each table row describes a flow in short
 * form; contextOf turns it into a FlowContext, and shouldBypass must return the verdict in the
 * row. The second test looks at the fields that bypassDecision fills in for a flow that qualifies.
 */
#include "ipc-contracts/CorvaGateInternalPromptTransport.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvagate {
namespace {

// The defaults already satisfy the port, direction and protocol conditions, so a row that gives
// only a host tests the host alone. Rows rely on the field order: trailing fields can be left out.
struct FlowShape {
    std::optional<std::string> hostText;
    std::optional<NetworkEndpoint> remote;
    std::optional<std::uint16_t> port = 27839;
    FlowDirection direction = FlowDirection::outbound;
    TransportProtocol protocol = TransportProtocol::tcp;
};

FlowContext contextOf(const FlowShape& shape) {
    FlowContext context;
    if (shape.hostText) context.flow.hostText = Text(*shape.hostText);
    context.flow.remoteEndpoint = shape.remote;
    context.flow.port = shape.port;
    context.flow.direction = shape.direction;
    context.flow.transportProtocol = shape.protocol;
    return context;
}

NetworkEndpoint at(const char* host, std::uint16_t port = 27839) { return NetworkEndpoint{Text(host), port}; }

TEST(CorvaGateInternalPromptTransport, BypassesOnlyOutboundNonUdpTrafficToTheLoopbackListener) {
    struct BypassCase {
        const char* label;
        FlowShape shape;
        bool bypass;
    };
    const std::vector<BypassCase> cases = {
        {"bracketed ::1 host text", {"[::1]", {}}, true},
        {"LOCALHOST with a line break", {"LOCALHOST\n", {}}, true},
        {"inbound", {"127.0.0.1", {}, 27839, FlowDirection::inbound}, false},
        {"udp", {"127.0.0.1", {}, 27839, FlowDirection::outbound, TransportProtocol::udp}, false},
        {"unknown protocol", {"127.0.0.1", {}, 27839, FlowDirection::outbound, TransportProtocol::unknown}, true},
        {"other host text, loopback endpoint", {"agent.example", at("127.0.0.1")}, true},
        {"port from the endpoint", {{}, at("127.0.0.1"), std::nullopt}, true},
        {"no port at all", {"127.0.0.1", {}, std::nullopt}, false},
        {"127.0.0.2", {"127.0.0.2", {}}, false},
        {"port 27840", {"127.0.0.1", {}, 27840}, false},
        {"blanks inside brackets", {"[ ::1 ]", {}}, false},
        {"no host at all", {{}, {}}, false},
        {"blank host text", {"  ", {}}, false},
        {"endpoint host with brackets", {{}, at(" [::1] ")}, true},
        // The host text is what the application asked for; the endpoint is where the flow goes.
        {"localhost text to a remote address", {"localhost", at("203.0.113.7")}, false},
        {"loopback text to a remote endpoint", {"127.0.0.1", at("10.1.2.3")}, false},
        {"localhost text to an endpoint without host", {"localhost", at("")}, false},
    };
    for (const BypassCase& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(CorvaGateInternalPromptTransport::shouldBypass(contextOf(c.shape)), c.bypass);
    }
}

TEST(CorvaGateInternalPromptTransport, BypassDecisionAllowsWithItsReasonAndNoLatency) {
    const FlowDecision decision = CorvaGateInternalPromptTransport::bypassDecision(contextOf({"127.0.0.1", {}}));
    EXPECT_EQ(decision.action, FlowDecisionAction::allow);
    EXPECT_EQ(decision.reasonCode, Text("internal_corvagate_prompt_transport_allow"));
    // No rule and no prompt took part in this decision, so neither may be named.
    EXPECT_FALSE(decision.matchedRuleID);
    EXPECT_FALSE(decision.promptID);
    EXPECT_EQ(decision.latencyMs, 0);
}

}  // namespace
}  // namespace corvagate

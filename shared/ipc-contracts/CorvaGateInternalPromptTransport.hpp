#pragma once

#include <cstdint>
#include <string_view>

#include "core-models/FlowContext.hpp"
#include "core-models/FlowDecision.hpp"

namespace corvagate {

// Recognises the filter's own prompt traffic (its loopback connection to the agent's listener) so
// that it is allowed without rules or prompts.
struct CorvaGateInternalPromptTransport {
    CorvaGateInternalPromptTransport() = delete;

    static constexpr std::string_view bypassReasonCode = "internal_corvagate_prompt_transport_allow";
    static constexpr std::uint16_t listenerPort = 27839;

    // An outbound flow, not udp, to port 27839 (the flow's port, else the remote endpoint's) on a
    // loopback host: "127.0.0.1", "::1" or "localhost" after trimming white space, then "[" and "]",
    // and lower-casing. When the flow has a remote endpoint, its host is the one that must be
    // loopback: the host text is only what the application asked for and can name "localhost" for
    // a remote address. Without an endpoint the host text decides.
    static bool shouldBypass(const FlowContext& context);

    // Allow, with bypassReasonCode, no rule, no prompt and a latency of 0.
    static FlowDecision bypassDecision(const FlowContext& context);
};

}  // namespace corvagate

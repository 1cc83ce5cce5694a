#pragma once

// The host and port of a flow as rules and prompts see them: the rule engine, the suggested rule,
// the automation focus and the signer-change analysis all derive them this one way.

#include <cstdint>
#include <optional>

#include "core-models/FlowContext.hpp"
#include "foundation/Text.hpp"

namespace corvagate::FlowDestination {

// The attributed host name, else the flow's host text, else the remote endpoint's host; null when
// the context has none of them. Only absence moves on: a present but empty text is the host.
const Text* host(const FlowContext& context) noexcept;

// The flow's port, else the remote endpoint's port; nothing when neither is known. A present 0 is
// the port: it does not fall back to the endpoint.
std::optional<std::uint16_t> port(const FlowContext& context) noexcept;

}  // namespace corvagate::FlowDestination

/*
 * Each lookup tests presence, not value, and host and port fall back independently, so they can
 * come from different sources.
 */
#include "core-models/FlowDestination.hpp"

namespace corvagate::FlowDestination {

// The pointer leads into `context` and must not outlive it.
const Text* host(const FlowContext& context) noexcept {
    if (context.matchedHostname) return &*context.matchedHostname;
    if (context.flow.hostText) return &*context.flow.hostText;
    if (context.flow.remoteEndpoint) return &context.flow.remoteEndpoint->host;
    return nullptr;
}

std::optional<std::uint16_t> port(const FlowContext& context) noexcept {
    if (context.flow.port) return context.flow.port;
    if (context.flow.remoteEndpoint) return context.flow.remoteEndpoint->port;
    return std::nullopt;
}

}  // namespace corvagate::FlowDestination

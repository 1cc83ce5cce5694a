/*
 * Builds a focus from environment texts and tests prompt requests against it. Hosts on both sides
 * pass through normalizedHost, so the comparison itself can be a plain equality test.
 */
#include "ipc-contracts/FlowPromptAutomationFocus.hpp"

#include "core-models/FlowDestination.hpp"
#include "foundation/NumberParsing.hpp"

namespace corvagate {
namespace {

std::optional<std::string> lookup(const std::map<std::string, std::string>& environment, std::string_view name) {
    const auto it = environment.find(std::string(name));
    if (it == environment.end()) return std::nullopt;
    return it->second;
}

}  // namespace

// For example, " [FE80::1] " becomes "fe80::1", so a bracketed IPv6 address equals the bare one.
std::string FlowPromptAutomationFocus::normalizedHost(std::string_view host) {
    // Brackets are stripped after the white space, so white space inside them stays.
    return lowercased(trimCharacters(trimWhitespaceAndNewlines(host), "[]"));
}

std::optional<FlowPromptAutomationFocus> FlowPromptAutomationFocus::make(const std::optional<std::string>& host,
                                                                         std::optional<std::uint16_t> port) {
    if (!host) return std::nullopt;
    std::string normalized = normalizedHost(*host);
    if (normalized.empty()) return std::nullopt;
    return FlowPromptAutomationFocus{Text(std::move(normalized)), port};
}

std::optional<FlowPromptAutomationFocus> FlowPromptAutomationFocus::fromEnvironment(
    const std::map<std::string, std::string>& environment) {
    std::optional<std::uint16_t> port;
    if (const auto text = lookup(environment, portVariable)) {
        const std::string trimmed = trimWhitespaceAndNewlines(*text);
        // "70000" does not fit in 16 bits, so port stays absent and the focus covers any port of
        // the host.
        if (!trimmed.empty()) port = parseInteger<std::uint16_t>(trimmed);
    }
    return make(lookup(environment, hostVariable), port);
}

bool FlowPromptAutomationFocus::matches(const FlowPromptRequest& request) const {
    const Text* requestHost = FlowDestination::host(request.context);
    if (requestHost == nullptr) return false;

    const std::string normalized = normalizedHost(requestHost->view());
    // host is never empty in a focus built by make(), so a request host that normalises to nothing
    // cannot match.
    if (normalized.empty() || Text(normalized) != host) return false;
    if (!port) return true;

    // port is set at this point, so a request without a port compares unequal.
    return FlowDestination::port(request.context) == port;
}

}  // namespace corvagate

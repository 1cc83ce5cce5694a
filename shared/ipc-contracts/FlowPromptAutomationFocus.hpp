#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/Text.hpp"
#include "ipc-contracts/FlowPromptRequest.hpp"

namespace corvagate {

// Limits prompt automation to one destination host and, optionally, one port. Not written to JSON.
struct FlowPromptAutomationFocus {
    static constexpr std::string_view hostVariable = "CORVAGATE_AUTOMATION_RULE_HOST";
    static constexpr std::string_view portVariable = "CORVAGATE_AUTOMATION_RULE_PORT";

    // Normalised: no white space or line ends and no "[" or "]" at either end, lower case, never
    // empty. Built only through make() or fromEnvironment(), which see to that.
    Text host{};
    std::optional<std::uint16_t> port{};  // absent: any port

    // Nothing when the host is absent or normalises to the empty text; the port is kept as given.
    static std::optional<FlowPromptAutomationFocus> make(const std::optional<std::string>& host,
                                                         std::optional<std::uint16_t> port);

    // The host from CORVAGATE_AUTOMATION_RULE_HOST (nothing without a usable one) and the port from
    // CORVAGATE_AUTOMATION_RULE_PORT, trimmed and read strictly as a decimal 16-bit number; an
    // unusable port is left out and never removes the focus.
    static std::optional<FlowPromptAutomationFocus> fromEnvironment(
        const std::map<std::string, std::string>& environment);

    // The request's host (matched host name, else host text, else remote endpoint host), normalised
    // like the focus host, equals it; and, with a focus port, the request's port (the flow's, else
    // the remote endpoint's) exists and equals it.
    bool matches(const FlowPromptRequest& request) const;

    friend bool operator==(const FlowPromptAutomationFocus&, const FlowPromptAutomationFocus&) = default;

private:
    static std::string normalizedHost(std::string_view host);
};

}  // namespace corvagate

#pragma once

// Turns the summaries that the network filter logs for its flow events back into events: the
// observed-flow form ("Observed outbound tcp flow to host:443 in enforce mode with global mode
// alerting.") and the decision form ("Decision drop for host:443 with reason r in blocking mode via
// explicit_rule.", or its "Shadow block for ..." variant). What the expressions do not accept, and a
// port above 65535, gives no event. Every event gets new random identifiers.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/uversion.h>
#include <vector>

#include "foundation/Dates.hpp"
#include "ipc-contracts/FlowFilterEvent.hpp"

U_NAMESPACE_BEGIN
class RegexPattern;
U_NAMESPACE_END

namespace corvagate {

// A regular expression in ICU's syntax, compiled with no options. Thread-safe.
class LogExpression {
public:
    // The pattern must compile (the patterns used are fixed); std::logic_error otherwise.
    explicit LogExpression(std::string_view pattern);

    // The texts of groups 1 to `expectedCount` of the first match in `text` (the empty text for a
    // group that took no part); nothing without a match or when the expression has another number
    // of groups.
    std::optional<std::vector<std::string>> captures(std::string_view text, std::size_t expectedCount) const;

private:
    std::shared_ptr<const icu::RegexPattern> pattern_;
};

struct FlowFilterLogSummaryParser {
    static constexpr std::string_view observedSummaryPattern =
        R"(^Observed (inbound|outbound) (tcp|udp|unknown) flow to (.+):(\d+) in (?:monitor|enforce) mode(?: with global mode ([a-z]+))?\.$)";
    static constexpr std::string_view decidedSummaryPattern =
        R"(^(?:Decision (allow|drop|pause|prompt|error)|Shadow block) for (.+):(\d+) with reason ([^.]+?)(?: in ([a-z]+) mode via ([a-z_]+))?\.(?: Traffic was allowed because prompt-drop shadow mode is enabled\.)?$)";

    FlowFilterLogSummaryParser();

    std::optional<FlowFilterEvent> parseObserved(std::string_view summary, Timestamp recordedAt,
                                                 FlowFilterMode mode) const;
    std::optional<FlowFilterEvent> parseDecided(std::string_view summary, Timestamp recordedAt,
                                                FlowFilterMode mode) const;

    LogExpression observedSummaryExpression;
    LogExpression decidedSummaryExpression;
};

}  // namespace corvagate

#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core-models/FlowContext.hpp"
#include "core-models/ProcessTag.hpp"
#include "core-models/Rule.hpp"
#include "foundation/Text.hpp"
#include "ipc-contracts/FlowPromptRequest.hpp"
#include "ipc-contracts/FlowPromptRuleSelection.hpp"

namespace corvagate {

// Proposes the rule that remembers a prompt answer: the default switches for a prompt and the
// rule built from a request, an action, a scope and a selection. Pure: reads only its arguments,
// keeps no state, never fails.
struct FlowPromptRuleBuilder {
    FlowPromptRuleBuilder() = delete;

    // Every switch on that the request has something for; the matched host, when there is one,
    // is carried as the override so that the built rule names it exactly.
    static FlowPromptRuleSelection defaultSelection(const FlowPromptRequest& request);

    // Nothing for the temporary scope; otherwise a rule (even one without any selector) with a new
    // random id, origin promptResolved and priority 0. Its host selector has the ASCII letters of the
    // host or pattern in lower case, as names are learned; its name keeps them as they came.
    static std::optional<Rule> buildSuggestedRule(const FlowPromptRequest& request, RuleAction action, RuleScope scope,
                                                  const FlowPromptRuleSelection& selection);

private:
    friend struct FlowPromptRuleBuilderTestAccess;

    // The node's own tags win over any ancestor's, and a nearer ancestor over a farther one;
    // within one node the first tag in raw-text order wins.
    static std::optional<ProcessTag> preferredProcessTag(const FlowContext& context);
    // The preferred tag as the selector that matches it again: processTag when the node carries it,
    // ancestorProcessTag when it came from the ancestor chain (processTag looks at the node only).
    static std::optional<RuleSubject> preferredProcessTagSubject(const FlowContext& context);
    static std::vector<ProcessTag> sortedProcessTags(const std::set<ProcessTag>& tags);

    // matchedHostname, else the flow's hostText, else the remote endpoint's host; taken unchanged
    // (an empty text is a host).
    static std::optional<Text> matchedHost(const FlowContext& context);
    // The flow's port, else the remote endpoint's port.
    static std::optional<std::uint16_t> flowPort(const FlowContext& context);

    // The host's registrable domain with a leading dot (".vendor.test", ".shop.co.xy"); a host of
    // fewer than two labels comes back unchanged.
    static std::string hostnameSuffix(std::string_view host);
    // Trimmed, every "*." removed, and a leading "." unless empty.
    static std::string normalizedSuffixPattern(std::string_view pattern);

    static std::string suggestedRuleName(const FlowPromptRequest& request, RuleAction action,
                                         const FlowPromptRuleSelection& selection);
};

}  // namespace corvagate

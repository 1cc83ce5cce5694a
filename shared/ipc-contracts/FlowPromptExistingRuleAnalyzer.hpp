#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "core-models/FlowContext.hpp"
#include "core-models/Rule.hpp"
#include "core-models/RuleList.hpp"
#include "foundation/Text.hpp"
#include "foundation/Uuid.hpp"
#include "ipc-contracts/FlowPromptRequest.hpp"
#include "ipc-contracts/FlowPromptSignerChangeCandidate.hpp"

namespace corvagate {

// Notices that a prompt comes from a program that a saved rule names by path and by an older
// code-signing identifier (the program was re-signed), and lets the answer's rule take the saved
// rule's place under the new signer instead of adding a second rule. Pure; never fails.
struct FlowPromptExistingRuleAnalyzer {
    FlowPromptExistingRuleAnalyzer() = delete;

    // The first rule, in list order, that names a non-empty signer other than the process's
    // current one, names the process's exact executable path, and matches the prompt in every
    // other selector. Nothing without a matched process with a path and a non-empty signer. The
    // rule's enabled flag, action, scope, origin and priority are not consulted.
    static std::optional<FlowPromptSignerChangeCandidate> signerChangeCandidate(const FlowPromptRequest& request,
                                                                                const RuleList& existingRules);

    // The replacement rule under the identity (id, name, priority, enabled flag) of the saved rule
    // `existingRuleID`, with every signingID subject set to the current signer (one appended when
    // none remains). The replacement comes back unchanged when there is no matched process, its
    // signer is absent or empty, or no saved rule has that identifier.
    static Rule ruleUpdatingSigner(const FlowPromptRequest& request, const RuleList& existingRules,
                                   const Uuid& existingRuleID, const Rule& replacementRule);

private:
    // Every subject holds for the prompt, the process's own signer being ignored; selectors this
    // test cannot judge never hold.
    static bool subjectMatchesWithoutSigner(const std::vector<RuleSubject>& subjects, const FlowPromptRequest& request);
    // Every destination holds for the prompt; selectors this test cannot judge never hold.
    static bool destinationMatches(const std::vector<RuleDestination>& destinations, const FlowPromptRequest& request);
    // Every signingID subject, whatever its text, becomes the new signer; the rest keep their place.
    static std::vector<RuleSubject> subjectsUpdatingSigner(const std::vector<RuleSubject>& subjects,
                                                           const Text& signer);
};

}  // namespace corvagate

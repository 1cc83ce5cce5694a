/*
 * Turns an answer's preset and rule selection into the value that is remembered for the next
 * prompt.
 */
#include "CorvaGateAgent/StoredPromptPreference.hpp"

namespace corvagate {

StoredPromptPreference StoredPromptPreference::make(AgentPromptDecisionPreset preset,
                                                    const FlowPromptRuleSelection& selection) {
    // The initialisers are positional and must keep the order of the struct's fields; five are
    // bools, so a swapped pair would still compile.
    return StoredPromptPreference{preset,
                                  selection.includeExactProcess,
                                  selection.includeAncestorApp,
                                  selection.includeProcessTag,
                                  selection.hostMatchMode,
                                  selection.hostPatternOverride,
                                  selection.includePortExact,
                                  selection.includeProtocol};
}

}  // namespace corvagate

/*
 * Decides by action first, then by reason code prefix: a drop coded "prompt_agent_x" is shadowed,
 * an allow with that code is not.
 */
#include "core-models/FlowDecision.hpp"

namespace corvagate {

namespace FlowDecisionShadowing {

bool shouldShadowPromptDrop(const FlowDecision& decision) {
    if (decision.action != FlowDecisionAction::drop) return false;
    if (hasPrefix(decision.reasonCode.view(), "prompt_resolved_drop_")) return true;
    return hasPrefix(decision.reasonCode.view(), "prompt_agent_");
}

}  // namespace FlowDecisionShadowing

}  // namespace corvagate

/*
 * Reduces an answer envelope to a single outcome; an error text that is present but empty still
 * counts as failure.
 */
#include "ipc-contracts/CorvaGatePromptBridgeResponseEnvelope.hpp"

namespace corvagate {

CorvaGatePromptResult CorvaGatePromptBridgeResponseEnvelope::result() const {
    if (errorMessage) return CorvaGatePromptAgentClientError::remoteFailure(*errorMessage);
    if (response) return *response;
    return CorvaGatePromptAgentClientError::missingResponse();
}

}  // namespace corvagate

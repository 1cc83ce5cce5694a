/*
 * Answers each extension request with a failure: both submit methods ignore the bundle identifier
 * and leave the rest to fail(), which gives out a new id and reports through the main executor.
 */
#include "CorvaGate/app/StandInSubsystemServices.hpp"

#include <utility>

namespace corvagate {

platform::SystemExtensionRequestID StandInSystemExtensionService::fail(
    std::weak_ptr<platform::SystemExtensionRequestDelegate> delegate) {
    const platform::SystemExtensionRequestID id = nextID_++;
    mainExecutor_.async([id, delegate = std::move(delegate)] {
        // The delegate is looked up only when the work runs, so one that is gone by then is
        // skipped.
        if (const auto live = delegate.lock()) {
            live->requestDidFail(id, {"CorvaGate.StandIn", 1, "System extensions are not part of this build."});
        }
    });
    return id;
}

platform::SystemExtensionRequestID StandInSystemExtensionService::submitPropertiesRequest(
    std::string_view /*bundleIdentifier*/, std::weak_ptr<platform::SystemExtensionRequestDelegate> delegate) {
    return fail(std::move(delegate));
}

platform::SystemExtensionRequestID StandInSystemExtensionService::submitActivationRequest(
    std::string_view /*bundleIdentifier*/, std::weak_ptr<platform::SystemExtensionRequestDelegate> delegate) {
    return fail(std::move(delegate));
}

}  // namespace corvagate

#include "CorvaGate/app/StandInSubsystemServices.hpp"

#include <utility>

#include "support-diagnostics/CorvaGateLogger.hpp"

namespace corvagate {

namespace {

constexpr std::string_view notInThisBuild = "is not part of this build of CorvaGate.";

void logOnce(bool& logged, const std::string& message) {
    if (logged) return;
    logged = true;
    CorvaGateLogger::logger(CorvaGateLogCategory::app).notice(message);
}

}  // namespace

std::optional<std::string> StandInPromptAgentLauncher::registerIfAppropriate() {
    static bool logged = false;
    logOnce(logged, "Registering the CorvaGate agent as a login item " + std::string(notInThisBuild) +
                        " Start CorvaGateAgent yourself to answer prompts.");
    return std::nullopt;
}

std::optional<std::string> StandInPromptAgentLauncher::ensureRegisteredIfPromptEndpointMissing() {
    return registerIfAppropriate();
}

platform::SystemExtensionRequestID StandInSystemExtensionService::fail(
    std::weak_ptr<platform::SystemExtensionRequestDelegate> delegate) {
    const platform::SystemExtensionRequestID id = nextID_++;
    mainExecutor_.async([id, delegate = std::move(delegate)] {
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

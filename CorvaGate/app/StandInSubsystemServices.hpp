#pragma once

// What the program wires in place of the pieces of extension activation that this build does not
// have yet: each does nothing, says so once in the log, and answers as the real
// piece answers when it has nothing to report.

#include <memory>
#include <optional>
#include <string>

#include "platform/Executor.hpp"
#include "platform/SystemExtensionService.hpp"

namespace corvagate {

// Knows no extension: every request fails, as a service without the extensions' units does.
class StandInSystemExtensionService final : public platform::SystemExtensionService {
public:
    explicit StandInSystemExtensionService(platform::Executor& mainExecutor) : mainExecutor_(mainExecutor) {}
    platform::SystemExtensionRequestID submitPropertiesRequest(
        std::string_view bundleIdentifier, std::weak_ptr<platform::SystemExtensionRequestDelegate> delegate) override;
    platform::SystemExtensionRequestID submitActivationRequest(
        std::string_view bundleIdentifier, std::weak_ptr<platform::SystemExtensionRequestDelegate> delegate) override;

private:
    platform::SystemExtensionRequestID fail(std::weak_ptr<platform::SystemExtensionRequestDelegate> delegate);

    platform::Executor& mainExecutor_;
    platform::SystemExtensionRequestID nextID_ = 1;
};

}  // namespace corvagate

#pragma once

// The system-extension service scripted per request, for tests on a manual executor.

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/Executor.hpp"
#include "platform/system/SystemExtensionService.hpp"

namespace corvagate::platform {

// Requests get ids 1, 2, 3, ... in the order they are submitted. What a request does comes from a
// script: given ahead with script() (taken by the next request of that kind and bundle), else from
// the installed builds given with setInstalled() (a properties request reports them and finishes),
// else the request stays open until the test delivers its steps with deliver(). Each step becomes one
// delegate call posted to the executor, in order; the service checks the order its callers rely on
// (approval asked at most once and only by an activation, nothing after the finish or failure that
// ends the request) and throws std::logic_error at a script that breaks it. Used from the executor's thread only.
class FakeSystemExtensionService final : public SystemExtensionService {
public:
    enum class Kind { properties, activation };

    struct Submission {
        SystemExtensionRequestID id = 0;
        Kind kind = Kind::properties;
        std::string bundleIdentifier;

        friend bool operator==(const Submission&, const Submission&) = default;
    };

    struct AskReplacement {
        SystemExtensionProperties existing;
        SystemExtensionProperties replacement;
    };
    struct NeedApproval {};
    struct FoundProperties {
        std::vector<SystemExtensionProperties> properties;
    };
    struct Finish {
        SystemExtensionRequestResult result = SystemExtensionRequestResult::completed;
    };
    struct Fail {
        SystemExtensionError error;
    };
    using Step = std::variant<AskReplacement, NeedApproval, FoundProperties, Finish, Fail>;

    explicit FakeSystemExtensionService(Executor& deliveryExecutor);
    ~FakeSystemExtensionService() override;

    SystemExtensionRequestID submitPropertiesRequest(std::string_view bundleIdentifier,
                                                     std::weak_ptr<SystemExtensionRequestDelegate> delegate) override;
    SystemExtensionRequestID submitActivationRequest(std::string_view bundleIdentifier,
                                                     std::weak_ptr<SystemExtensionRequestDelegate> delegate) override;

    // Scripts queue per kind and bundle identifier, the oldest taken first.
    void script(Kind kind, std::string_view bundleIdentifier, std::vector<Step> steps);
    // Unscripted properties requests for the bundle report these builds, then finish.
    void setInstalled(std::string_view bundleIdentifier, std::vector<SystemExtensionProperties> properties);
    // Posts further steps of a submitted request that has not ended.
    void deliver(SystemExtensionRequestID request, std::vector<Step> steps);

    const std::vector<Submission>& submissions() const;
    // The submissions of one kind, in order.
    std::vector<Submission> submissions(Kind kind) const;
    // The delegate's answers to replacement questions, in the order they were given.
    std::vector<SystemExtensionReplacementAction> replacementAnswers() const;
    // Submitted requests whose end has not been posted yet.
    std::vector<SystemExtensionRequestID> openRequests() const;

private:
    struct State;
    SystemExtensionRequestID submit(Kind kind, std::string_view bundleIdentifier,
                                    std::weak_ptr<SystemExtensionRequestDelegate> delegate);

    Executor& executor_;
    std::shared_ptr<State> state_;
};

}  // namespace corvagate::platform

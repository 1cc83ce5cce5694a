/*
 * Exercises the fake extension service with a manual executor, so that the test decides when
 * delegate calls happen. Steps are either scripted before a request is submitted or handed over
 * later with deliver; both reach the delegate as calls posted to the executor. The recording
 * delegate turns them into lines of text, which makes order and request number comparable in one
 * check.
 */
#include "platform/system/SystemExtensionService.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/FakeSystemExtensionService.hpp"
#include "testing/ManualExecutor.hpp"

namespace corvagate::platform {
namespace {

using Fake = FakeSystemExtensionService;

// Writes down every delegate call as one line.
class RecordingDelegate final : public SystemExtensionRequestDelegate {
public:
    SystemExtensionReplacementAction actionForReplacingExtension(
        SystemExtensionRequestID request, const SystemExtensionProperties& existing,
        const SystemExtensionProperties& replacement) override {
        calls.push_back(std::to_string(request) + " replace " + existing.bundleVersion + "->" +
                        replacement.bundleVersion);
        // A fixed answer, which the test later finds again in replacementAnswers().
        return SystemExtensionReplacementAction::replace;
    }
    void requestNeedsUserApproval(SystemExtensionRequestID request) override {
        calls.push_back(std::to_string(request) + " approval");
    }
    void requestFoundProperties(SystemExtensionRequestID request,
                                const std::vector<SystemExtensionProperties>& properties) override {
        calls.push_back(std::to_string(request) + " found " + std::to_string(properties.size()));
    }
    void requestDidFinish(SystemExtensionRequestID request, SystemExtensionRequestResult result) override {
        // The enum is written as its number, so the expected lines depend on the enum's values:
        // willCompleteAfterReboot shows as 1.
        calls.push_back(std::to_string(request) + " finished " + std::to_string(static_cast<int>(result)));
    }
    void requestDidFail(SystemExtensionRequestID request, const SystemExtensionError& error) override {
        calls.push_back(std::to_string(request) + " failed " + error.domain);
    }

    std::vector<std::string> calls;
};

TEST(FakeSystemExtensionService, PostsEachScriptedCallInOrderAndNeverInsideSubmit) {
    ManualClock clock;
    ManualExecutor main(clock);
    Fake service(main);
    auto delegate = std::make_shared<RecordingDelegate>();
    const SystemExtensionProperties old{"com.example.filter", "1.0", "41", true, false, false};
    const SystemExtensionProperties embedded{"com.example.filter", "1.0", "42", false, false, false};

    // The script must be in place before the submit that uses it; the later activation for
    // com.example.observer has none and so stays open.
    service.script(Fake::Kind::activation, "com.example.filter",
                   {Fake::AskReplacement{old, embedded}, Fake::NeedApproval{},
                    Fake::Finish{SystemExtensionRequestResult::willCompleteAfterReboot}});
    service.setInstalled("com.example.filter", {old});
    const auto first = service.submitActivationRequest("com.example.filter", delegate);
    const auto second = service.submitPropertiesRequest("com.example.filter", delegate);
    const auto third = service.submitActivationRequest("com.example.observer", delegate);
    // Nothing has run on the executor yet, so a call seen here would have been made inside submit.
    EXPECT_TRUE(delegate->calls.empty());
    EXPECT_LT(first, second);
    EXPECT_LT(second, third);

    main.runReady();
    // The properties request needs no script: it reports the one entry given to setInstalled and
    // then finishes. Its lines come after those of request 1, in order of submission.
    EXPECT_EQ(delegate->calls, (std::vector<std::string>{"1 replace 41->42", "1 approval", "1 finished 1", "2 found 1",
                                                         "2 finished 0"}));
    EXPECT_EQ(service.replacementAnswers(), std::vector{SystemExtensionReplacementAction::replace});
    EXPECT_EQ(service.openRequests(), std::vector<SystemExtensionRequestID>{third});
    EXPECT_EQ(service.submissions(Fake::Kind::activation).size(), 2u);

    // The unscripted activation waits for the test; nothing may follow its end.
    service.deliver(third, {Fake::Fail{{"org.freedesktop.DBus.Error.Failed", 1, "no unit"}}});
    // The request counts as ended from deliver on, although the executor has not yet run the
    // posted failure.
    EXPECT_THROW(service.deliver(third, {Fake::Finish{}}), std::logic_error);
    EXPECT_THROW(service.deliver(99, {Fake::Finish{}}), std::logic_error);
    // A properties request has no approval step, so the fake refuses one.
    EXPECT_THROW(
        service.deliver(service.submitPropertiesRequest("com.example.observer", delegate), {Fake::NeedApproval{}}),
        std::logic_error);

    // A delegate that is gone by then is skipped.
    delegate.reset();
    // The failure for the third request is still queued here and runs after the test has let go of
    // its pointer.
    EXPECT_NO_THROW(main.runReady());
}

}  // namespace
}  // namespace corvagate::platform

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "CorvaGate/viewmodel/tests/ViewModelTestSupport.hpp"
#include "platform/base/WorkerThreads.hpp"
#include "testing/GenerousWait.hpp"
#include "testing/RuleBuilder.hpp"

namespace corvagate {
namespace {

// Save and Refresh on real worker threads: what they find reaches the view model on the main
// executor, and a view model that goes while a save is under way waits for it, so the file is
// written and nothing is left to reach the view model.
TEST(RuleOperationThreads, SaveAndRefreshRunOnWorkersAndTheViewModelMayGoMeanwhile) {
    ViewModelHarness harness;
    harness.ruleSnapshotStore().save(RuleSnapshotEnvelope{Timestamp{}, {RuleBuilder("one"), RuleBuilder("two")}});
    platform::PooledWorkerThreads workers(2);
    auto services = harness.services();
    services.ruleWorkers = &workers;
    auto model = AppShellViewModel::make(services);
    harness.coordinator->completeLoadUnknownTrafficMode(UnknownTrafficMode::alerting);
    harness.settle();
    harness.coordinator->completeRefresh();
    harness.settle();
    const auto rename = [&](const char* name) {
        model->updateDraft(model->ruleEditorDrafts().value()[0].id,
                           [name = std::string(name)](EditableRuleDraft& draft) { draft.name = name; });
    };
    // The bound only stops a broken test from hanging; it decides nothing.
    const auto runMainUntil = [&](auto done) {
        const auto deadline = std::chrono::steady_clock::now() + platform::generousWait;
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            if (harness.executor.runReady() == 0) std::this_thread::yield();
        }
        return done();
    };

    rename("renamed");
    model->saveRuleEditorChanges();
    model->refreshRuleEditor();
    ASSERT_TRUE(runMainUntil(
        [&] { return model->ruleEditorStatus().value() == "Reloaded the saved CorvaGate rules from disk."; }));
    EXPECT_EQ(model->ruleEditorDrafts().value()[0].name.str(), "renamed");
    EXPECT_EQ(model->installedRules().value()[0].name.str(), "renamed");
    EXPECT_FALSE(model->canSaveRuleEditorChanges());

    rename("renamed again");
    model->saveRuleEditorChanges();
    model.reset();
    EXPECT_EQ(harness.ruleSnapshotStore().load().rules[0].name.str(), "renamed again");
    harness.settle();
    EXPECT_EQ(harness.executor.pendingCount(), 0u);
}

}  // namespace
}  // namespace corvagate

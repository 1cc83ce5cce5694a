#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "CorvaGate/viewmodel/tests/ViewModelTestSupport.hpp"
#include "platform/base/WorkerThreads.hpp"

namespace corvagate {
namespace {

// The probe on a real worker thread: its result comes back through the main executor, and a probe
// that finishes after the view model is gone posts nothing.
TEST(AgentReadinessThreads, ProbeRunsOnAWorkerAndPublishesOnTheMainExecutor) {
    ViewModelHarness harness;
    auto workers = std::make_unique<platform::PooledWorkerThreads>(1);
    auto services = harness.services();
    services.probeWorkers = workers.get();
    auto model = AppShellViewModel::make(services);
    while (harness.executor.pendingCount() < 2) std::this_thread::yield();  // the timer and the probe's result
    harness.settle();
    EXPECT_EQ(model->promptAgentReadiness().value().statusText, "Prompt agent not ready.");
    EXPECT_EQ(model->promptAgentDiagnostics().value().helperBundlePath, harness.agentBundle().string());

    harness.coordinator->completeLoadUnknownTrafficMode(UnknownTrafficMode::alerting);
    harness.settle();
    harness.coordinator->completeRefresh();
    harness.settle();
    // The one worker is held busy, so the next probe runs only once the view model is gone.
    std::promise<void> release;
    workers->run([gate = release.get_future().share()] { gate.wait(); });
    model->refreshPromptAgentReadiness();
    model.reset();
    release.set_value();
    // The pool waits for its jobs when it goes; the probe then finds the way back closed.
    workers.reset();
    EXPECT_EQ(harness.executor.pendingCount(), 0u);
}

}  // namespace
}  // namespace corvagate

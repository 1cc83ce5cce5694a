// The prompt agent's readiness, probed at start and every second after, on a worker.

#include <chrono>
#include <memory>
#include <utility>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "ipc-contracts/PromptAgentStatusSnapshot.hpp"
#include "platform/system/BundleInformation.hpp"

namespace corvagate {

// Keeps the prompt agent's readiness current and offers the repair and warning text that go with
// it. A refresh runs the probe on a worker, hands the diagnostics back through a return object
// built on the main executor, and publishes them as readiness. The repeating timer and a repair
// both enter through the same refresh, so two flags keep their probes from overlapping. The probe
// and its return object must be prepared before the first refresh, which copies both pointers into
// its job.
void AppShellViewModel::preparePromptAgentProbe() {
    promptAgentProbe_ = std::make_shared<const PromptAgentProbe>(services_.fileManager, services_.homeDirectoryURL,
                                                                 *services_.runningApplications, helperBundleURL());
    promptAgentProbeReturn_ = std::make_shared<platform::WorkerReturn>(mainExecutor_);
}

void AppShellViewModel::closePromptAgentProbe() { promptAgentProbeReturn_->close(); }

// A bundle location set in the services wins over that of the running program. With
// /Applications/Demo.app the result is
// /Applications/Demo.app/Contents/Library/LoginItems/CorvaGateAgent.app.
std::filesystem::path AppShellViewModel::helperBundleURL() const {
    const std::filesystem::path mainBundle =
        services_.mainBundleURL ? *services_.mainBundleURL : platform::runningMainBundleLocation();
    return mainBundle / "Contents" / "Library" / "LoginItems" / "CorvaGateAgent.app";
}

// Requests that arrive during a probe collapse into one more run: three calls while one is under
// way set the same flag three times, and publishing starts a single follow-up.
void AppShellViewModel::refreshPromptAgentReadiness() {
    if (promptAgentProbeRunning_) {
        promptAgentProbeRequestedAgain_ = true;
        return;
    }
    promptAgentProbeRunning_ = true;
    // The job shares ownership of the probe and the return object but holds the view model weakly,
    // so a slow probe can end after the model is gone without keeping it alive.
    services_.probeWorkers->run([probe = promptAgentProbe_, back = promptAgentProbeReturn_, weak = weak_from_this()] {
        if (!back->begin()) return;
        // The capture initializer calls run() here, on the worker, before finish() is entered.
        // Moving that call into the closure's body would shift the probing to wherever the closure
        // runs.
        back->finish([weak, diagnostics = probe->run()]() mutable {
            if (const auto model = weak.lock()) model->publishPromptAgentDiagnostics(std::move(diagnostics));
        });
    });
}

void AppShellViewModel::publishPromptAgentDiagnostics(PromptAgentDiagnostics diagnostics) {
    // This is a reference into diagnostics, so diagnostics may be moved away only after the last
    // use of snapshot.
    const auto& snapshot = diagnostics.statusSnapshot;
    PromptAgentReadiness readiness;
    readiness.registrationAttempted = promptAgentRegistrationAttempted_;
    readiness.helperProcessRunning = diagnostics.runningHelperMatchesCurrentBundle;
    // The files outlive an agent that was killed: what they say holds only while this bundle's agent
    // holds this home's lock.
    readiness.manifestVisible =
        readiness.helperProcessRunning && (diagnostics.endpointFileExists || (snapshot && snapshot->manifestPublished));
    readiness.loopbackListenerHealthy = readiness.helperProcessRunning && snapshot && snapshot->loopbackListenerReady;
    readiness.staleSnapshot = diagnostics.isStatusSnapshotStale(services_.clock->now());
    // Reads helperProcessRunning and manifestVisible from readiness, so both must be set by now.
    readiness.manifestOverdue = promptAgentManifestOverdue(diagnostics, readiness);
    if (readiness.helperProcessRunning && snapshot && !snapshot->loopbackListenerReady)
        readiness.loopbackListenerFailure = PromptAgentListenerFailure::reason(snapshot->statusText.view());
    // The agent's own status text comes first, then the endpoint error, then the snapshot error;
    // the fixed texts serve only when none of these exist.
    if (snapshot) {
        readiness.statusText = snapshot->statusText.str();
    } else if (diagnostics.endpointError) {
        readiness.statusText = *diagnostics.endpointError;
    } else if (diagnostics.statusSnapshotError) {
        readiness.statusText = *diagnostics.statusSnapshotError;
    } else {
        readiness.statusText = diagnostics.endpointFileExists ? "Prompt manifest visible." : "Prompt agent not ready.";
    }
    const auto& format = services_.dateFormatters.timestampFormatter;
    if (snapshot && snapshot->lastPromptReceivedAt)
        readiness.lastPromptReceivedAt = format(*snapshot->lastPromptReceivedAt);
    if (snapshot && snapshot->lastPromptResolvedAt)
        readiness.lastPromptResolvedAt = format(*snapshot->lastPromptResolvedAt);

    // What a Repair did is read beside the warning it answers, which goes with a ready agent.
    if (readiness.manifestVisible && readiness.loopbackListenerHealthy && !promptAgentRepairStatus_.value().empty())
        promptAgentRepairStatus_.set({});
    promptAgentReadiness_.set(std::move(readiness));
    promptAgentDiagnostics_.set(std::move(diagnostics));

    // Cleared before the follow-up is started: with the flag still set, that refresh would only
    // note another request and no probe would run again.
    promptAgentProbeRunning_ = false;
    if (std::exchange(promptAgentProbeRequestedAgain_, false)) refreshPromptAgentReadiness();
}

// An agent publishes its manifest as it starts, within moments of taking its lock. The same agent
// seen without one for longer never publishes it by itself: it needs repair, not more waiting.
bool AppShellViewModel::promptAgentManifestOverdue(const PromptAgentDiagnostics& diagnostics,
                                                   const PromptAgentReadiness& readiness) {
    if (!readiness.helperProcessRunning || readiness.manifestVisible || diagnostics.runningHelperPIDs.empty()) {
        // Forgetting the sighting makes the wait start afresh the next time an agent is seen
        // without a manifest.
        agentWithoutManifest_.reset();
        return false;
    }
    const int agent = diagnostics.runningHelperPIDs.front();
    const platform::MonotonicTime now = services_.clock->monotonicNow();
    // A new process ID restarts the wait. If agent 410 is first seen at 10 s, it has waited 3 s at
    // 13 s; if agent 522 replaced it at 12 s, the wait at 13 s is 1 s.
    if (!agentWithoutManifest_ || agentWithoutManifest_->first != agent) agentWithoutManifest_.emplace(agent, now);
    return now - agentWithoutManifest_->second >= promptAgentManifestWait;
}

void AppShellViewModel::startPromptAgentStatusRefreshTimer() {
    // Cancelling first keeps a second start from leaving two timers running.
    promptAgentStatusRefreshTimer_.cancel();
    const std::weak_ptr<AppShellViewModel> weak = weak_from_this();
    // The callback keeps a reference to the executor, which must therefore outlive the timer. The
    // model is locked only inside the posted task.
    promptAgentStatusRefreshTimer_ = mainExecutor_.scheduleRepeating(std::chrono::seconds(1), std::chrono::seconds(1),
                                                                     [weak, &executor = mainExecutor_] {
                                                                         executor.async([weak] {
                                                                             if (const auto model = weak.lock())
                                                                                 model->refreshPromptAgentReadiness();
                                                                         });
                                                                     });
}

void AppShellViewModel::repairPromptAgent() {
    const auto& listenerFailure = promptAgentReadiness_.value().loopbackListenerFailure;
    // An empty result from the launcher means it has nothing to report, so the text falls back to
    // the known listener failure, or to saying the helper looks ready.
    std::string message = promptAgentLauncher_->ensureRegisteredIfPromptEndpointMissing().value_or(
        listenerFailure ? promptAgentListenerFailedText(*listenerFailure)
                        : std::string("The CorvaGateAgent helper already looks ready."));
    // Set before the refresh below, so that the readiness it publishes already carries the
    // attempt.
    promptAgentRegistrationAttempted_ = true;
    promptAgentRepairStatus_.set(message);
    settingsStatus_.set(message);
    recordAutomationEvent(std::move(message));
    refreshPromptAgentReadiness();
    // Looks once more after a second, because the probe just requested may run before the repair
    // shows any effect.
    mainExecutor_.asyncAfter(std::chrono::seconds(1), [weak = weak_from_this()] {
        if (const auto model = weak.lock()) model->refreshPromptAgentReadiness();
    });
}

std::optional<std::string_view> AppShellViewModel::promptAgentWarningText() const {
    const auto& readiness = promptAgentReadiness_.value();
    // The same condition clears the repair status when readiness is published, so the warning and
    // the repair's outcome disappear together.
    if (readiness.manifestVisible && readiness.loopbackListenerHealthy) return std::nullopt;
    return "Interactive prompt decisions need the CorvaGateAgent helper manifest and loopback listener to be healthy.";
}

std::string AppShellViewModel::promptAgentDiagnosticsTimestamp(std::optional<Timestamp> date) const {
    return date ? services_.dateFormatters.diagnosticsDateFormatter(*date) : "Missing";
}

}  // namespace corvagate

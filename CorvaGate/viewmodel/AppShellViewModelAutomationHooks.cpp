// The automation runs' hooks: activation at start-up, the bridge's status file and the imported
// process graphs.

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "foundation/Dates.hpp"
#include "foundation/Text.hpp"
#include "platform/base/Semaphore.hpp"
#include "storage/DocumentFile.hpp"

namespace corvagate {

namespace {

using Environment = std::map<std::string, std::string>;

// Turns automation settings from the environment into activation steps, writes a status file, and
// passes imported process graphs to the content filter. An import enters through the callback, is
// posted to the main executor by the hand-off, and blocks the importer's thread until the filter's
// completion finishes the pending import. Teardown must release the waiting imports, or a thread
// whose completion never comes would stay blocked.
std::optional<std::string> variable(const Environment& environment, const char* name) {
    const auto found = environment.find(name);
    if (found == environment.end()) return std::nullopt;
    return found->second;
}

// Only the exact text "1" counts: "true", " 1" and an unset variable all give false.
bool isExactlyOne(const Environment& environment, const char* name) { return variable(environment, name) == "1"; }

const char* boolText(bool value) { return value ? "true" : "false"; }

enum class AutomationActivationScope { all, flowFilterOnly };

// Case and surrounding whitespace are ignored, so " Flow-Filter-Only " selects the narrow scope.
// An unset or misspelt value means all extensions.
AutomationActivationScope automationActivationScope(const std::optional<std::string>& environmentValue) {
    if (environmentValue && lowercased(trimWhitespaceAndNewlines(*environmentValue)) == "flow-filter-only") {
        return AutomationActivationScope::flowFilterOnly;
    }
    return AutomationActivationScope::all;
}

CorvaGateActivationScope activationScope(AutomationActivationScope scope) {
    return scope == AutomationActivationScope::flowFilterOnly ? CorvaGateActivationScope::flowFilterOnly
                                                              : CorvaGateActivationScope::all;
}

constexpr std::string_view importFailurePrefix = "Failed to sync the imported process-graph snapshot: ";

}  // namespace

// One import the importer's queue waits for. Finished exactly once: by the main-executor task, or
// with false by teardown, whichever comes first.
struct AppShellViewModel::PendingImport {
    // The first call decides the result. If teardown finishes with false and the filter's
    // completion later reports true, the second call returns without changing the result or
    // signalling again.
    void finish(bool succeeded) {
        {
            const std::lock_guard lock(mutex);
            if (finished) return;
            finished = true;
            result = succeeded;
        }
        // Signalled after the result is stored and the lock released, so the woken thread finds
        // the result ready and need not queue for the mutex.
        done.signal();
    }
    // Meant for a single waiter, since only one signal is ever given. A finish that comes before
    // the wait is not lost, because the semaphore keeps the count.
    bool wait() {
        done.wait();
        const std::lock_guard lock(mutex);
        return result;
    }

    platform::Semaphore done{0};
    std::mutex mutex;
    bool finished = false;
    bool result = false;
};

// What the importer's queue holds instead of the view model: a view model that the importer's thread
// kept alive while it waits could end on that thread, or never.
class AppShellViewModel::ImportHandOff {
public:
    ImportHandOff(platform::Executor& mainExecutor, std::weak_ptr<AppShellViewModel> model, Logger logger)
        : mainExecutor_(mainExecutor), model_(std::move(model)), logger_(std::move(logger)) {}

    bool submit(const ImportedProcessGraphSnapshot& snapshot) {
        // The wait below needs the main executor, which would then wait for itself.
        if (mainExecutor_.isCurrent()) {
            logger_.error(
                "Refused to import a process-graph snapshot on the main thread: the import waits for the main thread.");
            return false;
        }
        // Shared by this call, the waiting list and the posted task, so a completion that arrives
        // after the wait has ended still finds a live object.
        auto pending = std::make_shared<PendingImport>();
        {
            // The closed check, the registration and the posting share one lock. Closing therefore
            // either finds this import in the list and releases it, or has happened already and
            // the import is refused; none can slip between.
            const std::lock_guard lock(mutex_);
            if (closed_) return false;
            waiting_.push_back(pending);
            // The task takes its own copy of the snapshot, because teardown can end the wait and
            // let the caller's snapshot go before the task runs.
            mainExecutor_.async([model = model_, pending, snapshot] {
                const auto owner = model.lock();
                if (!owner) {
                    // Without this the importer's thread would go on waiting for a model that no
                    // longer exists.
                    pending->finish(false);
                    return;
                }
                owner->applyImportedProcessGraphSnapshot(snapshot, pending);
            });
        }
        // Waits without holding mutex_, which close() needs in order to release this very import.
        const bool result = pending->wait();
        const std::lock_guard lock(mutex_);
        // After a close the list is already empty and this removes nothing.
        std::erase(waiting_, pending);
        return result;
    }

    // Closing is final, as nothing sets closed_ back. The list is swapped out under the lock and
    // finished outside it, so woken threads can take mutex_ at once in submit().
    void close() {
        std::vector<std::shared_ptr<PendingImport>> waiting;
        {
            const std::lock_guard lock(mutex_);
            closed_ = true;
            waiting.swap(waiting_);
        }
        for (const auto& pending : waiting) pending->finish(false);
    }

private:
    // A reference, so the executor must outlive every copy of the hand-off, including the one in
    // the importer's callback.
    platform::Executor& mainExecutor_;
    const std::weak_ptr<AppShellViewModel> model_;
    const Logger logger_;
    std::mutex mutex_;
    bool closed_ = false;
    std::vector<std::shared_ptr<PendingImport>> waiting_;
};

// Reads all the requests first, records an event for each, then runs them as a chain. With
// activation and enabling asked for but no mode, the chain is ensureExtensionsActive, modeStep,
// enableStep, and the middle step merely passes on.
void AppShellViewModel::configureAutomationActivationFlags(const platform::ProcessInformation& processInfo) {
    if (!featureFlags_.value().automationBridgeEnabled) return;
    const Environment& environment = processInfo.environment();
    const bool activate = isExactlyOne(environment, "CORVAGATE_AUTOMATION_ACTIVATE_EXTENSIONS");
    const bool enable = isExactlyOne(environment, "CORVAGATE_AUTOMATION_ENABLE_CONTENT_FILTER");
    std::optional<UnknownTrafficMode> mode;
    if (const auto modeText = variable(environment, "CORVAGATE_AUTOMATION_UNKNOWN_TRAFFIC_MODE")) {
        const std::string requested = lowercased(trimWhitespaceAndNewlines(*modeText));
        // An unrecognised mode leaves this empty: it is logged as invalid, and no mode update is
        // made or recorded.
        mode = fromRawValue<UnknownTrafficMode>(requested);
        logger_.notice("Automation requested unknown traffic mode rawValue=" + requested +
                       " parsed=" + (mode ? std::string(rawValue(*mode)) : std::string("<invalid>")) + ".");
    }
    const AutomationActivationScope scope =
        automationActivationScope(variable(environment, "CORVAGATE_AUTOMATION_ACTIVATE_SCOPE"));

    // These events mark requests, not results: they are recorded before any step has run.
    if (activate) {
        recordAutomationEvent(scope == AutomationActivationScope::flowFilterOnly
                                  ? "Submitted an automation-driven activation request for the flow-filter extension "
                                    "only."
                                  : "Submitted automation-driven activation requests for all embedded extensions.");
    }
    if (enable) recordAutomationEvent("Submitted automation-driven content filter enable request.");
    if (mode) {
        recordAutomationEvent("Submitted automation-driven unknown traffic mode update to " +
                              std::string(rawValue(*mode)) + ".");
    }
    // A scope by itself starts nothing, as it only qualifies an activation.
    if (!activate && !enable && !mode) return;

    // Activation, then the mode, then enabling; each step only when asked, each holding the view
    // model weakly.
    const std::weak_ptr<AppShellViewModel> weak = weak_from_this();
    // The steps are built last to first, because each one captures a copy of the step that follows
    // it.
    auto enableStep = [weak, enable] {
        const auto model = weak.lock();
        if (!model || !enable) return;
        model->activationCoordinator_->enableContentFilter([] {});
    };
    auto modeStep = [weak, mode, enableStep] {
        const auto model = weak.lock();
        if (!model) return;
        if (!mode) {
            enableStep();
            return;
        }
        model->activationCoordinator_->syncUnknownTrafficMode(
            *mode, [weak, enableStep](std::optional<platform::FilterPreferencesError> error) {
                const auto owner = weak.lock();
                if (!owner) return;
                // A failed mode update is recorded but does not stop the chain; enabling still
                // follows.
                if (error) {
                    owner->recordAutomationEvent("Failed to sync the automation-driven unknown traffic mode: " +
                                                 error->localizedDescription);
                }
                enableStep();
            });
    };
    mainExecutor_.async([weak, activate, scope, modeStep] {
        const auto model = weak.lock();
        if (!model) return;
        if (!activate) {
            modeStep();
            return;
        }
        model->activationCoordinator_->ensureExtensionsActive(activationScope(scope), modeStep);
    });
}

void AppShellViewModel::recordAutomationBootstrapStatus(
    const platform::ProcessInformation& processInfo, const std::optional<std::filesystem::path>& ruleSnapshotURL,
    const std::optional<std::filesystem::path>& processGraphSnapshotURL, bool importerCreated) {
    // The status file goes beside the process-graph snapshot, or else beside the rule snapshot;
    // with neither there is no place for it and nothing is written. A snapshot at
    // /tmp/run/graph.json gives /tmp/run/AutomationBridgeStatus.log.
    const auto& besideOf = processGraphSnapshotURL ? processGraphSnapshotURL : ruleSnapshotURL;
    if (!besideOf) return;
    const std::filesystem::path directory = besideOf->parent_path();

    const Environment& environment = processInfo.environment();
    const auto pathText = [](const std::optional<std::filesystem::path>& path) {
        return path ? path->string() : std::string("<nil>");
    };
    std::string text;
    const auto line = [&text](std::string_view key, std::string_view value) {
        text.append(key).append(value).push_back('\n');
    };
    line("timestamp=", formatIso8601(services_.clock->now()));
    // This line and the next report what the environment asked for, not the feature flags in
    // force.
    line("automationBridgeEnabled=", boolText(isExactlyOne(environment, "CORVAGATE_AUTOMATION_BRIDGE")));
    line("verboseLoggingEnabled=", boolText(isExactlyOne(environment, "CORVAGATE_VERBOSE_LOGGING")));
    line("ruleSnapshotURL=", pathText(ruleSnapshotURL));
    line("processGraphSnapshotURL=", pathText(processGraphSnapshotURL));
    line("importerCreated=", boolText(importerCreated));
    line("importSource=", variable(environment, "CORVAGATE_AUTOMATION_PROCESS_GRAPH_IMPORT_PATH").value_or("<nil>"));
    line("importAck=", variable(environment, "CORVAGATE_AUTOMATION_PROCESS_GRAPH_IMPORT_ACK_PATH").value_or("<nil>"));

    platform::FileSystem& fileSystem = *services_.fileManager.fileSystem;
    // The status file is best effort: a failure to create the directory or to write the file is
    // dropped and start-up goes on.
    if (fileSystem.createDirectories(directory)) return;
    static_cast<void>(fileSystem.writeAtomically(directory / "AutomationBridgeStatus.log", text));
}

ProcessGraphImporterPort::Callback AppShellViewModel::importCallback() {
    // Created once and shared by every callback and by syncImportedProcessGraphSnapshot(). The
    // model must already be owned by a shared_ptr, since otherwise the weak pointer is empty and
    // each import ends in false.
    if (!importHandOff_) importHandOff_ = std::make_shared<ImportHandOff>(mainExecutor_, weak_from_this(), logger_);
    return
        [handOff = importHandOff_](const ImportedProcessGraphSnapshot& snapshot) { return handOff->submit(snapshot); };
}

// Gives false until importCallback() has created the hand-off. Like the callback, it blocks its
// caller and is refused on the main executor.
bool AppShellViewModel::syncImportedProcessGraphSnapshot(const ImportedProcessGraphSnapshot& snapshot) {
    return importHandOff_ ? importHandOff_->submit(snapshot) : false;
}

// On the main executor. The acknowledgement is written only once the content filter took the
// snapshot, so it always names the last snapshot the filter accepted.
void AppShellViewModel::applyImportedProcessGraphSnapshot(const ImportedProcessGraphSnapshot& snapshot,
                                                          const std::shared_ptr<PendingImport>& pending) {
    // The completion copies the fields it needs, as the snapshot reference may not outlast this
    // call. Every path through it finishes the pending import, which is what frees the importer's
    // thread.
    activationCoordinator_->syncFlowFilterProcessGraphSnapshotJSON(
        snapshot.jsonPayload, [weak = weak_from_this(), acknowledgment = snapshot.acknowledgmentURL,
                               fingerprint = snapshot.fingerprintDescription,
                               pending](std::optional<platform::FilterPreferencesError> error) {
            const auto model = weak.lock();
            if (!model) {
                pending->finish(false);
                return;
            }
            const auto fail = [&](const std::string& description) {
                model->recordAutomationEvent(std::string(importFailurePrefix) + description);
                pending->finish(false);
            };
            if (error) return fail(error->localizedDescription);
            // Without an acknowledgement path the import succeeds as soon as the filter takes the
            // snapshot. With one, a failed write makes the import report false even though the
            // filter already has the snapshot.
            if (acknowledgment) {
                platform::FileSystem& fileSystem = *model->services_.fileManager.fileSystem;
                const std::filesystem::path directory = acknowledgment->parent_path();
                if (const auto failure = fileSystem.createDirectories(directory)) {
                    return fail(DocumentFileError("Failed to create the directory", directory, failure).what());
                }
                if (const auto failure = fileSystem.writeAtomically(*acknowledgment, fingerprint)) {
                    return fail(DocumentFileError("Failed to write", *acknowledgment, failure).what());
                }
            }
            model->recordAutomationEvent(
                "Synced an imported process-graph snapshot into the active content-filter "
                "configuration.");
            // Comes last, so that when the importer's thread wakes to a success, the
            // acknowledgement and the event are already in place.
            pending->finish(true);
        });
}

// Does nothing if no callback was ever made. Afterwards waiting imports return false and new ones
// are refused.
void AppShellViewModel::releaseWaitingImports() {
    if (importHandOff_) importHandOff_->close();
}

}  // namespace corvagate

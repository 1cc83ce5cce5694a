/*
 * Builds the main window's state and connects it to the activation coordinator, the prompt agent,
 * the rule store and the automation bridge. Creation has two phases: the constructor reads
 * settings and environment into observable values, then startUp() registers callbacks, loads rules
 * and starts the agent. Callbacks registered here hold the model weakly, so they neither keep it
 * alive nor touch it once it is gone. The remaining methods derive texts and pages from that
 * state.
 */
#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "foundation/LinuxCounterparts.hpp"

#include <utility>

#include "CorvaGate/viewmodel/AppNotificationNames.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

namespace {

constexpr std::string_view initialRuleSyncStatus =
    "No custom rules are installed. CorvaGate will use the selected unknown-traffic mode for anything that does "
    "not match an explicit rule, while still keeping the built-in Codex/bootstrap allowlist outside the visible "
    "rule list.";
constexpr std::string_view initialRuleEditorStatus =
    "Review saved rules, make changes, and then save them back into the active CorvaGate snapshot.";
constexpr std::string_view initialSettingsStatus = "Use Settings to revisit onboarding or clear local CorvaGate state.";

}  // namespace

std::shared_ptr<AppShellViewModel> AppShellViewModel::make(Services services,
                                                           std::optional<bool> explicitUpdatesOverride) {
    std::shared_ptr<AppShellViewModel> model(new AppShellViewModel(std::move(services), explicitUpdatesOverride));
    // startUp() takes weak_from_this(), which is empty until a shared_ptr owns the object. Called
    // from the constructor, it would leave the callbacks with a pointer that never locks.
    model->startUp();
    return model;
}

// Steps 1 to 13: read the settings and build the state; nothing another party can observe.
AppShellViewModel::AppShellViewModel(Services services, std::optional<bool> explicitUpdatesOverride)
    : services_(std::move(services)),
      mainExecutor_(*services_.mainExecutor),
      logger_(CorvaGateLogger::logger(CorvaGateLogCategory::app, services_.logSink)),
      userDefaults_(*services_.userDefaults) {
    const platform::ProcessInformation& processInfo = *services_.processInformation;
    const auto& environment = processInfo.environment();

    const CorvaGateFeatureFlags flags = CorvaGateFeatureFlags::resolve(processInfo);
    // The collaborators are held in locals first and moved into members near the end of the
    // constructor, so any use through the local name has to come before that move.
    auto coordinator = services_.makeActivationCoordinator(flags);
    auto ruleSnapshotStore = std::make_unique<RuleSnapshotStore>(services_.fileManager, services_.homeDirectoryURL);
    auto promptAgentStatusStore =
        std::make_unique<PromptAgentStatusStore>(services_.fileManager, services_.homeDirectoryURL);
    auto promptAgentClient =
        std::make_unique<CorvaGatePromptAgentClient>(services_.fileManager, services_.homeDirectoryURL, std::nullopt,
                                                     std::nullopt, services_.promptAgentClientServices);
    auto launcher = services_.makePromptAgentLauncher(processInfo);
    const std::optional<bool> updateOverride = updatesConfiguredOverride(environment, explicitUpdatesOverride);

    const std::optional<std::string> cachedModeText = userDefaults_.string(selectedUnknownTrafficModeKey);
    // Absent text and text that names no known mode both end as alerting, so a damaged setting
    // leads to asking rather than to allowing traffic.
    const UnknownTrafficMode cachedMode =
        cachedModeText ? fromRawValue<UnknownTrafficMode>(*cachedModeText).value_or(UnknownTrafficMode::alerting)
                       : UnknownTrafficMode::alerting;
    // Automatic checks count as on until the user has stored a choice.
    const bool autoCheckUpdates = userDefaults_.boolean(autoCheckUpdatesEnabledKey).value_or(true);
    // Tells a stored alerting from the fallback alerting, which cachedMode alone cannot; startUp()
    // hands it to the mode load.
    cachedModeWasStored_ = userDefaults_.hasValue(selectedUnknownTrafficModeKey);
    const bool presentOnboarding = shouldPresentOnboarding(environment, userDefaults_, flags);
    const AppSection firstSection = initialSection(environment, presentOnboarding);

    showOnboarding_.set(presentOnboarding);
    onboardingStep_.set(CorvaGateOnboardingStep::welcome);
    selectedSection_.set(firstSection);
    staticRuleHost_.set("127.0.0.1");
    staticRulePort_.set("18081");
    selectedUnknownTrafficMode_.set(cachedMode);
    // Must precede initialAutomationEvents() below, which reads featureFlags_ to decide whether
    // there is a first event.
    featureFlags_.set(flags);
    recentPrompts_.set(placeholderPrompts());
    automationEvents_.set(initialAutomationEvents());
    // Read while the local still owns the coordinator; after the move further down the pointer is
    // null.
    activationSnapshot_.set(coordinator->currentSnapshot());
    PromptAgentReadiness readiness;
    readiness.statusText = "Starting prompt bridge...";
    promptAgentReadiness_.set(std::move(readiness));
    promptAgentDiagnostics_.set(PromptAgentDiagnostics::placeholder());
    installedRules_.set({});
    ruleSyncStatus_.set(std::string(initialRuleSyncStatus));
    ruleEditorDrafts_.set({});
    ruleEditorStatus_.set(std::string(initialRuleEditorStatus));
    // Selected and applied mode both start from the cached value; the load that startUp() begins
    // last has not reported yet.
    appliedUnknownTrafficMode_.set(cachedMode);
    unknownTrafficModeStatus_.set("Loading the current unknown-traffic mode.");
    settingsStatus_.set(std::string(initialSettingsStatus));
    autoCheckUpdatesEnabled_.set(autoCheckUpdates);

    activationCoordinator_ = std::move(coordinator);
    ruleSnapshotStore_ = std::move(ruleSnapshotStore);
    promptAgentStatusStore_ = std::move(promptAgentStatusStore);
    promptAgentClient_ = std::move(promptAgentClient);
    promptAgentLauncher_ = std::move(launcher);
    updatesConfiguredOverride_ = updateOverride;
    ruleWorkReturn_ = std::make_shared<platform::WorkerReturn>(mainExecutor_);
    preparePromptAgentProbe();
}

// Steps 14 to 23: the work others can observe.
void AppShellViewModel::startUp() {
    const platform::ProcessInformation& processInfo = *services_.processInformation;
    const auto& environment = processInfo.environment();
    const std::weak_ptr<AppShellViewModel> weak = weak_from_this();

    // The observer just copies the text and posts a task; the state changes on the main executor,
    // whichever thread posted the notification. The model is locked inside the task, since it may
    // be destroyed while the task waits.
    updateCheckStartedObserver_ = services_.notificationCenter->observe(
        corvaGateCheckForUpdatesStarted, [weak, &executor = mainExecutor_](const Notification& notification) {
            std::optional<std::string> text;
            if (const std::string* object = notification.text()) text = *object;
            executor.async([weak, text = std::move(text)] {
                const auto model = weak.lock();
                if (!model) return;
                // A missing or blank text, such as two spaces, gives the default status. Any other
                // text is shown as received, with its outer spaces, because trimming serves the
                // test alone.
                const bool usable = text && !trimWhitespaceAndNewlines(*text).empty();
                model->settingsStatus_.set(usable ? *text : std::string(startedManualUpdateCheckStatus));
            });
        });

    if (featureFlags_.value().automationBridgeEnabled) {
        // The factory may be left empty, and it may return null. The bootstrap status is recorded
        // in either case and says whether an importer exists.
        if (services_.makeAutomationProcessGraphSnapshotImporter) {
            automationProcessGraphSnapshotImporter_ =
                services_.makeAutomationProcessGraphSnapshotImporter(processInfo, importCallback());
        }
        recordAutomationBootstrapStatus(
            processInfo, ruleSnapshotStore_->snapshotURL(),
            CorvaGateSharedContainer::processGraphSnapshotURL(services_.fileManager, services_.homeDirectoryURL),
            automationProcessGraphSnapshotImporter_ != nullptr);
    }

    // The coordinator calls this on the main executor, so no task is posted. The new snapshot is
    // stored first, so the two follow-up steps run with it already in place.
    activationCoordinator_->setOnSnapshotChange([weak](CorvaGateActivationSnapshot snapshot) {
        if (const auto model = weak.lock()) {
            model->activationSnapshot_.set(std::move(snapshot));
            model->applyPendingLocalUnknownTrafficModeIfLive();
            model->replaceWaitingCachedUnknownTrafficModeIfLive();
        }
    });

    // Before the window shows.
    reloadRulesAtOnce();

    if (featureFlags_.value().automationBridgeEnabled) {
        const auto clear = environment.find("CORVAGATE_AUTOMATION_CLEAR_RULES");
        // Just the exact value "1" clears the rules; "0", "true" or no variable at all leads to
        // seeding. Both come after the reload above, so they act on the rules already loaded.
        if (clear != environment.end() && clear->second == "1") {
            clearInstalledRules(false);
        } else {
            seedAutomationRules();
        }
    }

    configureAutomationActivationFlags(processInfo);

    // No message means there is nothing to report: the attempt flag stays as it was and no event
    // is recorded.
    if (auto message = promptAgentLauncher_->registerIfAppropriate()) {
        promptAgentRegistrationAttempted_ = true;
        recordAutomationEvent(std::move(*message));
    }

    refreshPromptAgentReadiness();
    startPromptAgentStatusRefreshTimer();
    startUnknownTrafficModeLoad(cachedModeWasStored_);
}

// No strong reference is left here, so lock() fails in any task still queued and the task does
// nothing. The members are still alive during the body, so the probe, rule work, timer, observer
// and waiting imports are wound down before what they use is destroyed.
AppShellViewModel::~AppShellViewModel() {
    closePromptAgentProbe();
    finishRuleOperations();
    promptAgentStatusRefreshTimer_.cancel();
    updateCheckStartedObserver_.reset();
    releaseWaitingImports();
}

void AppShellViewModel::setSelectedSection(std::optional<AppSection> section) { selectedSection_.set(section); }

void AppShellViewModel::openSettings() { selectedSection_.set(AppSection::settings); }

void AppShellViewModel::openRules() { selectedSection_.set(AppSection::rules); }

std::string_view AppShellViewModel::headline() {
    return "CorvaGate keeps new network activity local, visible, and under your control.";
}

// Follows the selected mode, not the applied one, so where the two differ the text describes the
// user's choice.
std::string_view AppShellViewModel::overviewSummary() const {
    switch (selectedUnknownTrafficMode_.value()) {
        case UnknownTrafficMode::alerting:
            return "Unknown traffic waits for your decision. CorvaGate shows a popup so you can allow it, block it, "
                   "or save a reusable rule from that prompt.";
        case UnknownTrafficMode::permissive:
            return "Unknown traffic is allowed once. CorvaGate learns an allow rule from that first successful "
                   "connection so repeated traffic flows without another prompt.";
        case UnknownTrafficMode::blocking:
            return "Unknown traffic is blocked immediately. Only matching allow rules or explicit ask rules will let "
                   "the traffic continue.";
    }
    return {};
}

std::string_view AppShellViewModel::unknownTrafficModeDescription() const { return overviewSummary(); }

std::string_view AppShellViewModel::diagnosticsSummary() {
    // Built on the first call and kept until the program ends. The returned view points into this
    // string, so a plain local would leave it dangling.
    static const std::string summary = withLinuxCounterparts(
        "Use Diagnostics to confirm the active traffic mode, activation health, prompt-agent readiness, and any "
        "remaining System Settings steps on this Mac.");
    return summary;
}

void AppShellViewModel::incrementSmokeCounter() {
    counter_.increment();
    // The count is read after the increment, so the event carries the new value.
    recordAutomationEvent("Smoke counter incremented to " + std::to_string(counter_.tapCount().value()) + ".");
}

// Onboarding wins over the variable. Otherwise the name is trimmed and lowercased before the
// lookup: " Rules " becomes "rules" and opens the rules page, while an unknown name opens the
// overview.
AppSection AppShellViewModel::initialSection(const std::map<std::string, std::string>& environment,
                                             bool showOnboarding) {
    if (showOnboarding) return AppSection::overview;
    const auto named = environment.find("CORVAGATE_AUTOMATION_INITIAL_SECTION");
    if (named == environment.end()) return AppSection::overview;
    return fromRawValue<AppSection>(lowercased(trimWhitespaceAndNewlines(named->second)))
        .value_or(AppSection::overview);
}

// Each call draws two new identifiers, so the same texts made again count as different entries.
std::vector<PromptPreview> AppShellViewModel::placeholderPrompts() const {
    return {
        {services_.uuidSource->next(), "No prompt decisions yet",
         "CorvaGate will list the latest allow or block decision here after the first unknown connection is "
         "reviewed.",
         "Idle"},
        {services_.uuidSource->next(), "Saved prompt rules stay visible",
         "When you allow or block a connection from the popup, CorvaGate can turn that decision into a reusable "
         "rule.",
         "Ready"},
    };
}

std::vector<AutomationBridgeEvent> AppShellViewModel::initialAutomationEvents() const {
    // Without the bridge the list starts empty; with it, one ready event carries the current time.
    if (!featureFlags_.value().automationBridgeEnabled) return {};
    return {{services_.uuidSource->next(), std::string(automationBridgeReadyTitle), timestampText()}};
}

std::string AppShellViewModel::timestampText() const {
    // Clock and formatter are both handed in, so tests can fix the resulting text.
    return services_.dateFormatters.timestampFormatter(services_.clock->now());
}

}  // namespace corvagate

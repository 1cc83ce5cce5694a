/*
 * Decides how software updates behave for this run and holds the application's view model. The
 * constructor settles the update questions from the bundle values, the environment and the user
 * defaults, then makes the updater and starts it if updates are configured and the launch is not
 * automated. After that, requests reach the updater as posted notifications: one observer passes
 * on the automatic-check setting, the other runs a manual check, which answers with a posted
 * status text. The view model is put together at the first call of model() and let go by
 * shutdown(), which the destructor also runs.
 */
#include "CorvaGate/app/CorvaGateApp.hpp"

#include <utility>

#include "CorvaGate/viewmodel/AppNotificationNames.hpp"
#include "CorvaGate/viewmodel/UpdateConfiguration.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

CorvaGateApp::CorvaGateApp(Services services) : services_(std::move(services)) {
    const platform::ProcessInformation& processInfo = *services_.processInformation;
    const bool autoCheckUpdates =
        services_.userDefaults->boolean(AppShellViewModel::autoCheckUpdatesEnabledKey).value_or(true);
    updaterIsConfigured_ = hasValidUpdateConfiguration(services_.mainBundleInfo);
    automationLaunch_ = isAutomationLaunch(processInfo);
    manualUpdateCheckMode_ = manualUpdateCheckMode(processInfo);

    updaterController_ = services_.makeUpdater();
    if (updaterIsConfigured_ && !automationLaunch_) {
        updaterController_->start();
        updaterController_->setAutomaticallyChecks(autoCheckUpdates);
    }

    // Simulated checks need no valid configuration, as they do not touch the updater. The variable
    // that selects them begins with "CORVAGATE_", so such a run also counts as automation and the
    // updater stays unstarted.
    if (updaterIsConfigured_ || manualUpdateCheckMode_ == ManualUpdateCheckMode::simulate) {
        NotificationCenter& center = *services_.notificationCenter;
        platform::SoftwareUpdater& updater = *updaterController_;
        // The handlers hold references to the updater. Both tokens are declared after
        // updaterController_, so they are destroyed before it.
        autoCheckObserver_ = center.observe(corvaGateAutoCheckUpdatesChanged, [&updater](const Notification& note) {
            if (const bool* enabled = note.boolean()) updater.setAutomaticallyChecks(*enabled);
        });
        manualCheckObserver_ = center.observe(corvaGateCheckForUpdatesRequested,
                                              [&updater, &center, mode = manualUpdateCheckMode_](const Notification&) {
                                                  performManualUpdateCheck(updater, mode, center);
                                              });
    }
}

CorvaGateApp::~CorvaGateApp() { shutdown(); }

AppShellViewModel& CorvaGateApp::model() {
    if (!model_) {
        // A copy, so services_.viewModel keeps its contents; the shell's own five values overwrite
        // whatever the copy held for them.
        AppShellViewModelServices services = services_.viewModel;
        services.mainExecutor = services_.mainExecutor;
        services.userDefaults = services_.userDefaults;
        services.processInformation = services_.processInformation;
        services.notificationCenter = services_.notificationCenter;
        services.mainBundleInfo = services_.mainBundleInfo;
        model_ = AppShellViewModel::make(std::move(services));
    }
    return *model_;
}

void CorvaGateApp::checkForUpdates() {
    performManualUpdateCheck(*updaterController_, manualUpdateCheckMode_, *services_.notificationCenter);
}

void CorvaGateApp::shutdown() { model_.reset(); }

bool CorvaGateApp::isAutomationLaunch(const platform::ProcessInformation& processInfo) {
    for (const auto& [key, value] : processInfo.environment()) {
        if (key.rfind("CORVAGATE_", 0) == 0 || key == "XCTestConfigurationFilePath") return true;
    }
    return false;
}

ManualUpdateCheckMode CorvaGateApp::manualUpdateCheckMode(const platform::ProcessInformation& processInfo) {
    const auto& environment = processInfo.environment();
    const auto found = environment.find("CORVAGATE_AUTOMATION_UPDATE_CHECK_MODE");
    // " Simulate\n" selects the simulation; "1", an empty value or a missing variable leaves the
    // check live.
    if (found != environment.end() && lowercased(trimWhitespaceAndNewlines(found->second)) == "simulate") {
        return ManualUpdateCheckMode::simulate;
    }
    return ManualUpdateCheckMode::live;
}

void CorvaGateApp::performManualUpdateCheck(platform::SoftwareUpdater& updaterController, ManualUpdateCheckMode mode,
                                            NotificationCenter& notificationCenter) {
    if (mode == ManualUpdateCheckMode::live) {
        updaterController.checkForUpdates();
        notificationCenter.post(corvaGateCheckForUpdatesStarted, std::string(startedManualCheckStatus));
    } else {
        notificationCenter.post(corvaGateCheckForUpdatesStarted, std::string(startedSimulatedCheckStatus));
    }
}

}  // namespace corvagate

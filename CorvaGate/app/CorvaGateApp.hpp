#pragma once

// The main application's shell: it decides once, at start, whether software updates can be
// offered, whether the launch is an automation run and whether a manual update check is real or
// simulated; it owns the updater and wires it to the view model through the three notifications;
// and it holds the one view model, made the first time the scenes ask for it. Plain C++: the
// scenes (CorvaGateScenes) are built around it.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "foundation/NotificationCenter.hpp"
#include "platform/base/Executor.hpp"
#include "platform/base/ProcessInformation.hpp"
#include "platform/base/PropertyListObject.hpp"
#include "platform/base/UserDefaults.hpp"
#include "platform/system/SoftwareUpdater.hpp"

namespace corvagate {

// How a manual update check is carried out: a real check, or only the "started" notification.
enum class ManualUpdateCheckMode {
    live,
    simulate,
};

struct CorvaGateAppServices {
    // Required: the main executor and the program's standard defaults.
    platform::Executor* mainExecutor = nullptr;
    platform::UserDefaults* userDefaults = nullptr;
    const platform::ProcessInformation* processInformation = &platform::SystemProcessInformation::shared();
    NotificationCenter* notificationCenter = &NotificationCenter::defaultCenter();
    // The main bundle's Info.plist; nothing when it cannot be read.
    std::optional<platform::PropertyListObject::Dictionary> mainBundleInfo;
    // Required: the updater, made once, started or not.
    std::function<std::unique_ptr<platform::SoftwareUpdater>()> makeUpdater;
    // The rest of what the view model is made of; the shell fills in the executor, the defaults, the
    // process information, the notification centre and the bundle's values above.
    AppShellViewModelServices viewModel;
};

class CorvaGateApp {
public:
    using Services = CorvaGateAppServices;

    static constexpr std::string_view startedManualCheckStatus = "Started a manual CorvaGate update check.";
    static constexpr std::string_view startedSimulatedCheckStatus = "Started a simulated CorvaGate update check.";

    // Start-up steps 1 to 7; the view model follows on first use of model().
    explicit CorvaGateApp(Services services);
    ~CorvaGateApp();
    CorvaGateApp(const CorvaGateApp&) = delete;
    CorvaGateApp& operator=(const CorvaGateApp&) = delete;

    // The one view model, made by the first call; both windows are given this instance.
    AppShellViewModel& model();
    bool hasModel() const { return model_ != nullptr; }

    platform::SoftwareUpdater& updaterController() { return *updaterController_; }
    bool updaterIsConfigured() const { return updaterIsConfigured_; }
    bool automationLaunch() const { return automationLaunch_; }
    ManualUpdateCheckMode manualUpdateCheckMode() const { return manualUpdateCheckMode_; }
    bool observesUpdateRequests() const { return autoCheckObserver_.isActive() && manualCheckObserver_.isActive(); }
    // The main bundle's values, as read at start.
    const std::optional<platform::PropertyListObject::Dictionary>& mainBundleInfo() const {
        return services_.mainBundleInfo;
    }

    // Whether the application menu offers "Check for Updates…", and what it does: a check that does
    // not go through the notifications.
    bool showsCheckForUpdatesCommand() const { return !automationLaunch_ && updaterIsConfigured_; }
    void checkForUpdates();

    // The view model's teardown, once no window holds it any more.
    void shutdown();

    // Any environment key beginning with "CORVAGATE_", whatever its value, or the platform test
    // runner's "XCTestConfigurationFilePath".
    static bool isAutomationLaunch(const platform::ProcessInformation& processInfo);
    // "simulate" when CORVAGATE_AUTOMATION_UPDATE_CHECK_MODE, trimmed and lower-cased, is exactly that.
    static ManualUpdateCheckMode manualUpdateCheckMode(const platform::ProcessInformation& processInfo);
    // Live: the updater's check, then the started notification; simulate: only the notification.
    static void performManualUpdateCheck(platform::SoftwareUpdater& updaterController, ManualUpdateCheckMode mode,
                                         NotificationCenter& notificationCenter);

private:
    Services services_;
    std::shared_ptr<AppShellViewModel> model_;
    std::unique_ptr<platform::SoftwareUpdater> updaterController_;
    bool updaterIsConfigured_ = false;
    bool automationLaunch_ = false;
    ManualUpdateCheckMode manualUpdateCheckMode_ = ManualUpdateCheckMode::live;
    SubscriptionToken autoCheckObserver_;
    SubscriptionToken manualCheckObserver_;
};

}  // namespace corvagate

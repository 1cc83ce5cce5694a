// The automatic-update setting and update checks.

#include <string>

#include "CorvaGate/viewmodel/AppNotificationNames.hpp"
#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "CorvaGate/viewmodel/UpdateConfiguration.hpp"
#include "foundation/Text.hpp"
#include "platform/system/SoftwareUpdater.hpp"

namespace corvagate {

namespace {

// Decides whether update checks are available, stores the automatic-check setting and builds the
// related status texts. An override, when present, outranks the bundle's own configuration, and
// both the manual request and the status summary depend on that one decision. Requests leave here
// as notifications; no check is run in this code.
constexpr std::string_view forceUpdatesConfiguredKey = "CORVAGATE_AUTOMATION_FORCE_UPDATES_CONFIGURED";
constexpr std::string_view updateCheckModeKey = "CORVAGATE_AUTOMATION_UPDATE_CHECK_MODE";

// A missing dictionary, a missing key and a value that is not text all end in the same "Unknown",
// so callers need no checks of their own.
std::string bundleText(const std::optional<platform::PropertyListObject::Dictionary>& info, const std::string& key) {
    if (info) {
        const auto found = info->find(key);
        if (found != info->end()) {
            if (const std::string* text = found->second.text()) return *text;
        }
    }
    return "Unknown";
}

}  // namespace

std::optional<bool> AppShellViewModel::updatesConfiguredOverride(const std::map<std::string, std::string>& environment,
                                                                 std::optional<bool> explicitOverride) {
    // The explicit argument wins even when it is false; the environment is then not read.
    if (explicitOverride) return explicitOverride;
    const auto found = environment.find(std::string(forceUpdatesConfiguredKey));
    if (found == environment.end()) return std::nullopt;
    // Trimming and lower-casing come first, so " Yes " counts as true. Other words, such as "on",
    // or an empty value give no override rather than false.
    const std::string value = lowercased(trimWhitespaceAndNewlines(found->second));
    if (value == "1" || value == "true" || value == "yes") return true;
    if (value == "0" || value == "false" || value == "no") return false;
    return std::nullopt;
}

void AppShellViewModel::setAutoCheckUpdatesEnabled(bool enabled) {
    autoCheckUpdatesEnabled_.set(enabled);
    userDefaults_.setBoolean(autoCheckUpdatesEnabledKey, enabled);
    // The setting is stored before the notification goes out, so an observer that reads the
    // defaults in response finds the new value.
    userDefaults_.synchronize();
    services_.notificationCenter->post(corvaGateAutoCheckUpdatesChanged, enabled);
    settingsStatus_.set(enabled ? "Automatic CorvaGate update checks are enabled."
                                : "Automatic CorvaGate update checks are disabled.");
}

void AppShellViewModel::requestCheckForUpdates() {
    if (!updatesConfigured()) {
        settingsStatus_.set("This build is missing the " + std::string(platform::SoftwareUpdater::displayName) +
                            " feed configuration, so update checks are unavailable.");
        return;
    }
    const auto& environment = services_.processInformation->environment();
    const auto mode = environment.find(std::string(updateCheckModeKey));
    // The mode changes only the status text here; the same notification is posted for a simulated
    // and a manual check.
    const bool simulate =
        mode != environment.end() && lowercased(trimWhitespaceAndNewlines(mode->second)) == "simulate";
    settingsStatus_.set(simulate ? "Started a simulated CorvaGate update check."
                                 : "Requesting a manual CorvaGate update check\u2026");
    services_.notificationCenter->post(corvaGateCheckForUpdatesRequested);
}

bool AppShellViewModel::updatesConfigured() const {
    // Tests whether an override exists, not its value: an override of false disables updates even
    // with a valid bundle configuration.
    if (updatesConfiguredOverride_) return *updatesConfiguredOverride_;
    return hasValidUpdateConfiguration(services_.mainBundleInfo);
}

std::string AppShellViewModel::updatesStatusSummary() const {
    if (!updatesConfigured()) {
        return "Update checks are unavailable because the " + std::string(platform::SoftwareUpdater::displayName) +
               " feed configuration is missing from this build.";
    }
    return autoCheckUpdatesEnabled_.value() ? "Automatic update checks are enabled."
                                            : "Automatic update checks are disabled.";
}

std::string AppShellViewModel::appVersionSummary() const {
    // Version "1.2" with build "34" gives "1.2 (34)"; if both are missing the result is "Unknown
    // (Unknown)".
    return bundleText(services_.mainBundleInfo, "CFBundleShortVersionString") + " (" +
           bundleText(services_.mainBundleInfo, "CFBundleVersion") + ")";
}

}  // namespace corvagate

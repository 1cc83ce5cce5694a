// The status rules: what one refresh learned about one extension becomes its state and texts.

#include <algorithm>
#include <string>

#include "CorvaGate/activation/CorvaGateActivationCoordinator.hpp"
#include "foundation/LinuxCounterparts.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

namespace {

// Its value is tested as a flag, by grants.
constexpr std::string_view systemExtensionInstallEntitlement = "com.apple.developer.system-extension.install";
// Its value is read as a list of provider kinds, by strings; grants would refuse a list whatever
// it held.
constexpr std::string_view networkExtensionEntitlement = "com.apple.developer.networking.networkextension";

// What a rule decides, before the texts are adapted and the common fields added. The two flags
// default to false, so a rule names them only when it needs one set.
struct Outcome {
    CorvaGateActivationState state;
    std::string summary;
    std::string detail;
    std::optional<CorvaGateNextAction> nextAction;
    // Set when the extension is enabled but the read of the filter preferences failed, which sets
    // this degraded state apart from the others.
    bool configurationUnreadable = false;
    // Set when the extension runs and the preferences have not answered yet: the state is interim.
    bool awaitingConfiguration = false;
};

// Adapts both texts right here, while buildStatus adapts the summary and detail itself at the end.
CorvaGateNextAction action(std::string_view title, std::string_view detail) {
    return CorvaGateNextAction{Text(withLinuxCounterparts(title)), Text(withLinuxCounterparts(detail))};
}

// Entitlements that are absent altogether count as not granted, so the rules below report a
// degraded state and do not pass over the gap.
bool grants(const std::optional<EntitlementSnapshot>& entitlements, std::string_view key) {
    return entitlements.has_value() && entitlements->grants(key);
}

}  // namespace

// Tries the rules from top to bottom, and the first that matches decides. Obstacles in the build
// and signing come first, then most of what the property says, then an open request, then a unit
// that is not running. The order matters: an extension in flight whose host lacks the install
// entitlement is shown as degraded, not as waiting.
CorvaGateComponentStatus CorvaGateActivationCoordinator::buildStatus(
    const ManagedExtension& descriptor, const std::optional<platform::SystemExtensionProperties>& property,
    const std::optional<EntitlementSnapshot>& hostEntitlements,
    const std::optional<EntitlementSnapshot>& extensionEntitlements,
    const std::optional<FilterConfigurationState>& filterState,
    const std::optional<std::filesystem::path>& bundleURL) const {
    CG_DCHECK_ON(mainExecutor_);
    using S = CorvaGateActivationState;
    // Taken from the set as it is now, not as it was when the property was read: an activation
    // begun in between can make this true beside a property.
    const bool inFlight = activationRequestsInFlight_.contains(descriptor.component);
    const std::string componentTitle(title(descriptor.component));

    // A lambda lets each rule return at once, while the status is put together in one place after
    // it.
    const auto outcome = [&]() -> Outcome {
        if (!bundleURL) {
            return {S::notInstalled, "Not embedded in the app bundle.",
                    "The built app does not currently contain this system extension in "
                    "Contents/Library/SystemExtensions.",
                    action("Embed System Extensions",
                           "Regenerate the project and rebuild the app so the system extension target is copied into "
                           "the app bundle.")};
        }
        if (!grants(hostEntitlements, systemExtensionInstallEntitlement)) {
            return {S::degraded, "Host app cannot install system extensions yet.",
                    "The running CorvaGate app is missing `com.apple.developer.system-extension.install`, so macOS "
                    "activation requests will fail until signing is updated.",
                    action("Add Install Entitlement",
                           "Enable the System Extension install capability for the CorvaGate app target, then rebuild "
                           "and sign again.")};
        }
        // A descriptor without an entitlement key passes this rule. With one, the flag must be
        // true in the extension's own bundle; the host's entitlements do not count.
        if (descriptor.entitlementKey && !grants(extensionEntitlements, *descriptor.entitlementKey)) {
            return {S::degraded, "Embedded extension is missing a required entitlement.",
                    "The embedded " + lowercased(componentTitle) + " bundle is missing `" + *descriptor.entitlementKey +
                        "`, so the component cannot become healthy yet.",
                    action("Fix Extension Entitlement",
                           "Update the " + componentTitle + " entitlements, rebuild, and reinstall the app.")};
        }
        if (descriptor.requiresContentFilter) {
            // Absent entitlements become an empty list, which fails the test below like a list
            // without a matching kind.
            const auto kinds = extensionEntitlements ? extensionEntitlements->strings(networkExtensionEntitlement)
                                                     : std::vector<std::string>{};
            const auto names = [&](std::string_view kind) {
                return std::find(kinds.begin(), kinds.end(), kind) != kinds.end();
            };
            // One of the two names is enough: a list with just "content-filter-provider" passes,
            // while an empty list or one with other kinds is incomplete.
            if (!names("content-filter-provider") && !names("content-filter-provider-systemextension")) {
                return {S::degraded, "Flow filter entitlement is incomplete.",
                        "The embedded flow-filter extension is missing the required Network Extension entitlement for "
                        "a content-filter system extension.",
                        action("Fix Network Extension Entitlement",
                               "Add the content-filter-provider-systemextension entitlement to the flow-filter "
                               "extension, then rebuild and reinstall.")};
            }
        }
        // Stands before the enabled rules, so a property that is both enabled and awaiting
        // approval shows as waiting.
        if (property && property->isAwaitingUserApproval) {
            return {S::waitingForApproval, "macOS is waiting for the user to approve this extension.",
                    "Approve CorvaGate in System Settings > General > Login Items & Extensions, then refresh "
                    "diagnostics.",
                    action("Approve In System Settings",
                           "Open Login Items & Extensions and allow the CorvaGate system extension.")};
        }
        // For a content filter an enabled unit is just half the answer, and the preferences give
        // the other half. Each path in this block returns, so such an extension never reaches the
        // general enabled rule below.
        if (property && property->isEnabled && descriptor.requiresContentFilter) {
            // The usual way here is showUnitsRead, before the preferences have answered. The full
            // refresh later replaces this state.
            if (!filterState) {
                return {S::running,
                        "System extension is running; its content filter configuration is being read.",
                        "systemd runs the flow filter. Whether it filters traffic is read from the content filter's "
                        "configuration, which has not answered yet.",
                        std::nullopt,
                        false,
                        true};
            }
            // Must come before the test of isEnabled: a failed load leaves that false, and the
            // filter would be reported as off when its setting is in fact unknown.
            if (filterState->loadErrorDescription) {
                // Nothing is wrong with the setup when the read only timed out: asking again may do. A
                // refusal is the counterpart of an entitlement the app lacks; any other failure is the
                // helper's, which reads the configuration.
                return {S::degraded, "Extension is enabled, but filter preferences could not be read.",
                        *filterState->loadErrorDescription,
                        filterState->loadTimedOut
                            ? action("Read Filter Preferences Again",
                                     "The CorvaGate preferences helper, or polkit for it, did not answer in time; "
                                     "nothing was refused. Refresh the status to try again.")
                        : filterState->loadRefused
                            ? action("Inspect Filter Preferences",
                                     "Make sure the app has the required Network Extension entitlement and retry the "
                                     "content-filter setup.")
                            : action("Inspect Filter Preferences",
                                     "Check that the CorvaGate preferences helper is installed (sudo "
                                     "scripts/install.sh installs it) and can read "
                                     "/etc/corvagate/FilterConfiguration.json, then refresh the status."),
                        true};
            }
            // Both parts are needed. If filtering is on but the stored provider is another bundle,
            // or none, this extension does not filter, and the state falls through to disabled.
            if (filterState->isEnabled && filterState->providerBundleIdentifier == descriptor.bundleIdentifier) {
                return {S::running, "System extension and content filter are active.",
                        "The flow filter is installed, enabled, and selected as the active Network Extension provider.",
                        std::nullopt};
            }
            return {S::disabled, "System extension is enabled, but the content filter is off.",
                    "The flow-filter bundle is active. The remaining Ticket 8 setup step is enabling the Network "
                    "Extension preference.",
                    action("Enable Content Filter",
                           "Save the `NEFilterManager` preference and turn on CorvaGate network filtering.")};
        }
        // Reached just by extensions that need no content filter; for them the enabled property
        // settles the state.
        if (property && property->isEnabled) {
            return {S::running, "System extension is enabled.",
                    "The process observer bundle is installed and enabled. If macOS shows an Endpoint Security "
                    "approval prompt on another machine, approve CorvaGate there and refresh diagnostics.",
                    std::nullopt};
        }
        // A property that is enabled and uninstalling at once has already been answered as enabled
        // above.
        if (property && property->isUninstalling) {
            return {S::disabled, "System extension is uninstalling.",
                    "macOS is in the middle of removing this bundle. Reinstall or reactivate it after the uninstall "
                    "completes.",
                    std::nullopt};
        }
        // Stands before the not-running rule: for a stopped unit whose activation was just
        // submitted again, the open request is shown and not the advice to start it.
        // showRequestsInFlight passes no property, so its components get here once the checks
        // above have passed.
        if (inFlight) {
            return {S::waitingForApproval, "Activation request submitted.",
                    "The app has asked macOS to activate this system extension. Approval or follow-up completion may "
                    "still be pending.",
                    std::nullopt};
        }
        // A separate flag from isEnabled: a property with that one set has returned by now, so
        // this catches a unit that is installed but stopped.
        if (property && property->isEnabledButNotRunning) {
            return {S::notRunning, "Installed and enabled, but not running.",
                    "The " + lowercased(componentTitle) +
                        " is installed and enabled, but systemd is not running it: it was stopped, it crashed, or it "
                        "is still starting. It does its work only once it runs again.",
                    action("Start " + componentTitle,
                           "Use the Install Extensions action to ask systemd to start the installed unit again.")};
        }
        // What remains is an embedded extension with no open request and either no property or one
        // with none of the flags tested above.
        return {S::notInstalled, "System extension is bundled but not active on this Mac.",
                "Submit an activation request from the app, then approve the extension in System Settings if macOS "
                "asks for it.",
                action("Install System Extension",
                       "Use the Install Extensions action to ask macOS to activate this bundle.")};
    }();

    // The fields are given by position, so their order must follow the struct. The tenth is the
    // opposite of the last: it is false just while the configuration is awaited.
    return CorvaGateComponentStatus{descriptor.component,
                                    outcome.state,
                                    Text(withLinuxCounterparts(outcome.summary)),
                                    Text(withLinuxCounterparts(outcome.detail)),
                                    outcome.nextAction,
                                    Text(descriptor.bundleIdentifier),
                                    bundleURL.has_value(),
                                    inFlight,
                                    clock_.now(),
                                    !outcome.awaitingConfiguration,
                                    outcome.configurationUnreadable,
                                    outcome.awaitingConfiguration};
}

}  // namespace corvagate

#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support-diagnostics/CorvaGateActivationSnapshot.hpp"

namespace corvagate {

// One system extension the main application ships in its bundle and manages.
struct ManagedExtension {
    CorvaGateProtectedComponent component = CorvaGateProtectedComponent::flowFilter;
    // Also the identifier of every request to the system-extension service about it.
    std::string bundleIdentifier;
    // The content filter's provider: its status also depends on the filter entitlement and the
    // content filter's preferences.
    bool requiresContentFilter = false;
    // An entitlement the extension's own bundle must grant (carry with the value true).
    std::optional<std::string> entitlementKey;

    friend bool operator==(const ManagedExtension&, const ManagedExtension&) = default;
};

inline constexpr std::string_view flowFilterBundleIdentifier = "com.tovrel.CorvaGate.FlowFilterExtension";
inline constexpr std::string_view processObserverBundleIdentifier = "com.tovrel.CorvaGate.ProcessObserverExtension";
inline constexpr std::string_view endpointSecurityClientEntitlement = "com.apple.developer.endpoint-security.client";

// The flow filter, then the process observer: the order of the statuses.
inline std::vector<ManagedExtension> defaultManagedExtensions() {
    return {
        {CorvaGateProtectedComponent::flowFilter, std::string(flowFilterBundleIdentifier), true, std::nullopt},
        {CorvaGateProtectedComponent::processObserver, std::string(processObserverBundleIdentifier), false,
         std::string(endpointSecurityClientEntitlement)},
    };
}

}  // namespace corvagate

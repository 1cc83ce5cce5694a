#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/Dates.hpp"
#include "foundation/Fields.hpp"
#include "foundation/Json.hpp"
#include "foundation/RawValueEnum.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

// The two protected components whose activation the main application follows.
enum class CorvaGateProtectedComponent {
    flowFilter,
    processObserver,
};

template <>
struct RawValueCases<CorvaGateProtectedComponent> {
    using C = CorvaGateProtectedComponent;
    static constexpr std::array cases{
        RawValueCase<C>{C::flowFilter, "flowFilter"},
        RawValueCase<C>{C::processObserver, "processObserver"},
    };
};

std::string_view title(CorvaGateProtectedComponent component);       // "Flow Filter", "Process Observer"
std::string_view shortTitle(CorvaGateProtectedComponent component);  // "Flow", "Process"

enum class CorvaGateActivationState {
    notInstalled,
    waitingForApproval,
    running,
    disabled,
    degraded,
    error,
    // Installed and enabled, but not running: stopped, crashed or not yet past its start.
    notRunning,
};

template <>
struct RawValueCases<CorvaGateActivationState> {
    using S = CorvaGateActivationState;
    static constexpr std::array cases{
        RawValueCase<S>{S::notInstalled, "notInstalled"}, RawValueCase<S>{S::waitingForApproval, "waitingForApproval"},
        RawValueCase<S>{S::running, "running"},           RawValueCase<S>{S::disabled, "disabled"},
        RawValueCase<S>{S::degraded, "degraded"},         RawValueCase<S>{S::error, "error"},
        RawValueCase<S>{S::notRunning, "notRunning"},
    };
};

std::string_view title(CorvaGateActivationState state);  // "Not Installed", ..., "Error"
// True for notInstalled, waitingForApproval, degraded, error and notRunning.
bool requiresAttention(CorvaGateActivationState state);

enum class CorvaGateChecklistState {
    pending,
    completed,
    attentionRequired,
};

template <>
struct RawValueCases<CorvaGateChecklistState> {
    using S = CorvaGateChecklistState;
    static constexpr std::array cases{
        RawValueCase<S>{S::pending, "pending"},
        RawValueCase<S>{S::completed, "completed"},
        RawValueCase<S>{S::attentionRequired, "attentionRequired"},
    };
};

std::string_view title(CorvaGateChecklistState state);  // "Pending", "Completed", "Needs Attention"

// The suggested next step of a component.
struct CorvaGateNextAction {
    Text title{};
    Text detail{};

    friend bool operator==(const CorvaGateNextAction&, const CorvaGateNextAction&) = default;

    static constexpr auto fields() {
        return std::tuple{field("title", &CorvaGateNextAction::title), field("detail", &CorvaGateNextAction::detail)};
    }
};

struct CorvaGateComponentStatus {
    CorvaGateProtectedComponent component = CorvaGateProtectedComponent::flowFilter;
    CorvaGateActivationState state = CorvaGateActivationState::notInstalled;
    Text summary{};
    Text detail{};
    std::optional<CorvaGateNextAction> nextAction{};
    Text bundleIdentifier{};
    bool isBundled = false;
    bool isRequestInFlight = false;
    std::optional<Timestamp> lastUpdatedAt{};
    // False only for the placeholder the coordinator starts with: until the services have answered,
    // its state (not installed) says nothing.
    bool isLoaded = true;
    // The extension is enabled but the content filter's configuration could not be read: the filter
    // runs, and what it was configured to do is unknown.
    bool configurationUnreadable = false;
    // The extension's unit is known to run, and the content filter's configuration, which says whether
    // it filters, is still being read: the state is the unit's (running), the status is not loaded.
    bool awaitingConfiguration = false;

    // The component's raw value: two statuses of one component share it.
    std::string_view id() const { return rawValue(component); }

    friend bool operator==(const CorvaGateComponentStatus&, const CorvaGateComponentStatus&) = default;

    static constexpr auto fields() {
        return std::tuple{
            field("component", &CorvaGateComponentStatus::component),
            field("state", &CorvaGateComponentStatus::state),
            field("summary", &CorvaGateComponentStatus::summary),
            field("detail", &CorvaGateComponentStatus::detail),
            field("nextAction", &CorvaGateComponentStatus::nextAction),
            field("bundleIdentifier", &CorvaGateComponentStatus::bundleIdentifier),
            field("isBundled", &CorvaGateComponentStatus::isBundled),
            field("isRequestInFlight", &CorvaGateComponentStatus::isRequestInFlight),
            field("lastUpdatedAt", &CorvaGateComponentStatus::lastUpdatedAt),
            field("isLoaded", &CorvaGateComponentStatus::isLoaded),
            field("configurationUnreadable", &CorvaGateComponentStatus::configurationUnreadable),
            field("awaitingConfiguration", &CorvaGateComponentStatus::awaitingConfiguration),
        };
    }
};

// The title of the status's state; "Unknown" while the status is not loaded, save for the state of a
// unit whose configuration is still being read.
std::string_view stateTitle(const CorvaGateComponentStatus& status);

// One row of the manual setup checklist, identified by `id`.
struct CorvaGateManualSetupStep {
    Text id{};
    Text title{};
    Text detail{};
    CorvaGateChecklistState state = CorvaGateChecklistState::pending;

    friend bool operator==(const CorvaGateManualSetupStep&, const CorvaGateManualSetupStep&) = default;

    static constexpr auto fields() {
        return std::tuple{
            field("id", &CorvaGateManualSetupStep::id),
            field("title", &CorvaGateManualSetupStep::title),
            field("detail", &CorvaGateManualSetupStep::detail),
            field("state", &CorvaGateManualSetupStep::state),
        };
    }
};

// Everything the activation code publishes at once.
struct CorvaGateActivationSnapshot {
    std::vector<CorvaGateComponentStatus> components{};
    std::vector<CorvaGateManualSetupStep> manualSetupSteps{};
    std::optional<Text> lastEvent{};
    std::optional<Timestamp> lastUpdatedAt{};

    // The first status of the component in list order, if any.
    std::optional<CorvaGateComponentStatus> status(CorvaGateProtectedComponent component) const;
    // How many component statuses are in a state that requires attention.
    int attentionRequiredCount() const;

    friend bool operator==(const CorvaGateActivationSnapshot&, const CorvaGateActivationSnapshot&) = default;

    static constexpr auto fields() {
        return std::tuple{
            field("components", &CorvaGateActivationSnapshot::components),
            field("manualSetupSteps", &CorvaGateActivationSnapshot::manualSetupSteps),
            field("lastEvent", &CorvaGateActivationSnapshot::lastEvent),
            field("lastUpdatedAt", &CorvaGateActivationSnapshot::lastUpdatedAt),
        };
    }
};

}  // namespace corvagate

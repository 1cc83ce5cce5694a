#pragma once

#include <array>
#include <concepts>
#include <optional>
#include <string_view>

namespace corvagate {

// The pages of the first-run setup, in order; a step is identified by its integer raw value.
enum class CorvaGateOnboardingStep : int {
    welcome = 0,
    permissions = 1,
    modeSelection = 2,
};

constexpr int rawValue(CorvaGateOnboardingStep step) { return static_cast<int>(step); }

template <class E>
requires std::same_as<E, CorvaGateOnboardingStep>
constexpr std::array<CorvaGateOnboardingStep, 3> allCases() {
    return {CorvaGateOnboardingStep::welcome, CorvaGateOnboardingStep::permissions,
            CorvaGateOnboardingStep::modeSelection};
}

// 0, 1 and 2 only.
template <class E>
requires std::same_as<E, CorvaGateOnboardingStep>
constexpr std::optional<CorvaGateOnboardingStep> fromRawValue(int raw) {
    for (const auto step : allCases<CorvaGateOnboardingStep>()) {
        if (rawValue(step) == raw) return step;
    }
    return std::nullopt;
}

std::string_view title(CorvaGateOnboardingStep step);
std::string_view subtitle(CorvaGateOnboardingStep step);
// The screen hides its Back button on the first step.
constexpr bool isFirst(CorvaGateOnboardingStep step) { return step == CorvaGateOnboardingStep::welcome; }

}  // namespace corvagate

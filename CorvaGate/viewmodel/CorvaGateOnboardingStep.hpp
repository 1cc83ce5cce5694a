#pragma once

#include <array>

#include "foundation/RawValueEnum.hpp"

namespace corvagate {

// The pages of the first-run setup, in order.
enum class CorvaGateOnboardingStep {
    welcome,
    permissions,
    modeSelection,
};

template <>
struct RawValueCases<CorvaGateOnboardingStep> {
    static constexpr std::array cases{
        RawValueCase<CorvaGateOnboardingStep>{CorvaGateOnboardingStep::welcome, "welcome"},
        RawValueCase<CorvaGateOnboardingStep>{CorvaGateOnboardingStep::permissions, "permissions"},
        RawValueCase<CorvaGateOnboardingStep>{CorvaGateOnboardingStep::modeSelection, "modeSelection"},
    };
};

}  // namespace corvagate

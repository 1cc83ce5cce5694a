#pragma once

#include <array>

#include "foundation/RawValueEnum.hpp"

namespace corvagate {

// Which system extensions an activation covers: both, or the flow filter alone.
enum class CorvaGateActivationScope {
    all,
    flowFilterOnly,
};

template <>
struct RawValueCases<CorvaGateActivationScope> {
    static constexpr std::array cases{
        RawValueCase<CorvaGateActivationScope>{CorvaGateActivationScope::all, "all"},
        RawValueCase<CorvaGateActivationScope>{CorvaGateActivationScope::flowFilterOnly, "flowFilterOnly"},
    };
};

}  // namespace corvagate

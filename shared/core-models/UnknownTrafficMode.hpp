#pragma once

#include <array>

#include "foundation/RawValueEnum.hpp"

namespace corvagate {

// What happens to a flow that no rule decides: ask the user, allow it, or drop it.
enum class UnknownTrafficMode {
    alerting,
    permissive,
    blocking,
};

template <>
struct RawValueCases<UnknownTrafficMode> {
    static constexpr std::array cases{
        RawValueCase<UnknownTrafficMode>{UnknownTrafficMode::alerting, "alerting"},
        RawValueCase<UnknownTrafficMode>{UnknownTrafficMode::permissive, "permissive"},
        RawValueCase<UnknownTrafficMode>{UnknownTrafficMode::blocking, "blocking"},
    };
};

}  // namespace corvagate

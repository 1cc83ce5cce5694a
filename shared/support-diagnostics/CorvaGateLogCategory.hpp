#pragma once

#include <array>

#include "foundation/RawValueEnum.hpp"

namespace corvagate {

// One log category per program role; the raw value is the category text of the log.
enum class CorvaGateLogCategory {
    app,
    agent,
    flowFilter,
    packetFilter,
    processObserver,
    ipc,
    diagnostics,
    tools,
    tests,
};

template <>
struct RawValueCases<CorvaGateLogCategory> {
    using C = CorvaGateLogCategory;
    static constexpr std::array cases{
        RawValueCase<C>{C::app, "app"},
        RawValueCase<C>{C::agent, "agent"},
        RawValueCase<C>{C::flowFilter, "flowFilter"},
        RawValueCase<C>{C::packetFilter, "packetFilter"},
        RawValueCase<C>{C::processObserver, "processObserver"},
        RawValueCase<C>{C::ipc, "ipc"},
        RawValueCase<C>{C::diagnostics, "diagnostics"},
        RawValueCase<C>{C::tools, "tools"},
        RawValueCase<C>{C::tests, "tests"},
    };
};

}  // namespace corvagate

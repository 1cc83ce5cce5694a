#pragma once

#include <array>

#include "foundation/RawValueEnum.hpp"

namespace corvagate {

// Why an ancestor chain stops before a parent its last process names: the chain is then not the
// process's whole lineage, and ancestors beyond that point are unknown, not absent.
enum class AncestorChainCut {
    depthLimit,  // more ancestors than are read for one flow
    parentGone,  // the parent ended, or its pid was given to a later process, before it was read
    lateRead,    // the parent was not read by the flow's line, or its read was refused
};

template <>
struct RawValueCases<AncestorChainCut> {
    static constexpr std::array cases{
        RawValueCase<AncestorChainCut>{AncestorChainCut::depthLimit, "depthLimit"},
        RawValueCase<AncestorChainCut>{AncestorChainCut::parentGone, "parentGone"},
        RawValueCase<AncestorChainCut>{AncestorChainCut::lateRead, "lateRead"},
    };
};

}  // namespace corvagate

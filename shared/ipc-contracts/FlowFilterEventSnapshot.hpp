#pragma once

#include <cstddef>
#include <functional>
#include <tuple>
#include <vector>

#include "foundation/Dates.hpp"
#include "foundation/Fields.hpp"
#include "foundation/Json.hpp"
#include "ipc-contracts/FlowFilterEvent.hpp"

namespace corvagate {

// The body of "FlowFilterMonitorSnapshot.json", written pretty-printed with sorted keys. Both keys
// are required ("events" may be empty).
struct FlowFilterEventSnapshot {
    Timestamp generatedAt{};
    std::vector<FlowFilterEvent> events{};  // oldest first

    friend bool operator==(const FlowFilterEventSnapshot&, const FlowFilterEventSnapshot&) = default;

    static constexpr auto fields() {
        return std::tuple{
            field("generatedAt", &FlowFilterEventSnapshot::generatedAt),
            field("events", &FlowFilterEventSnapshot::events),
        };
    }
};

}  // namespace corvagate

#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "foundation/Dates.hpp"
#include "foundation/Json.hpp"
#include "ipc-contracts/FlowFilterEvent.hpp"

namespace corvagate {

// The body of "FlowFilterMonitorSnapshot.json", written pretty-printed with sorted keys. Both keys
// are required ("events" may be empty).
struct FlowFilterEventSnapshot {
    Timestamp generatedAt{};
    std::vector<FlowFilterEvent> events{};  // oldest first

    friend bool operator==(const FlowFilterEventSnapshot&, const FlowFilterEventSnapshot&) = default;
};

template <>
struct JsonCoder<FlowFilterEventSnapshot> {
    static Json encode(const FlowFilterEventSnapshot& value);
    static FlowFilterEventSnapshot decode(const JsonIn& in);
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::FlowFilterEventSnapshot> {
    std::size_t operator()(const corvagate::FlowFilterEventSnapshot& value) const;
};

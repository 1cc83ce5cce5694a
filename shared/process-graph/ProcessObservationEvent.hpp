#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "core-models/ProcessIdentity.hpp"
#include "core-models/ProcessNode.hpp"
#include "foundation/Json.hpp"
#include "foundation/RawValueEnum.hpp"
#include "foundation/Text.hpp"
#include "foundation/Uuid.hpp"

namespace corvagate {

enum class ProcessObservationKind {
    fork,
    exec,
    exit,
};

template <>
struct RawValueCases<ProcessObservationKind> {
    static constexpr std::array cases{
        RawValueCase<ProcessObservationKind>{ProcessObservationKind::fork, "fork"},
        RawValueCase<ProcessObservationKind>{ProcessObservationKind::exec, "exec"},
        RawValueCase<ProcessObservationKind>{ProcessObservationKind::exit, "exit"},
    };
};

// One process lifecycle event as the observer saw it.
struct ProcessObservationEvent {
    Uuid id{};
    Timestamp observedAt{};
    ProcessObservationKind kind = ProcessObservationKind::fork;
    // The child of a fork, the target of an exec, the exiting process of an exit.
    ProcessNode process{};
    std::optional<AuditToken> parentAuditToken{};
    std::optional<AuditToken> responsibleAuditToken{};
    // Raw wait status; exit events only.
    std::optional<std::int32_t> exitStatus{};
    std::uint32_t messageVersion = 0;
    std::optional<std::uint64_t> sequenceNumber{};
    std::optional<std::uint64_t> globalSequenceNumber{};
    Text summary{};

    friend bool operator==(const ProcessObservationEvent&, const ProcessObservationEvent&) = default;
};

template <>
struct JsonCoder<ProcessObservationEvent> {
    static Json encode(const ProcessObservationEvent& value);
    static ProcessObservationEvent decode(const JsonIn& in);
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::ProcessObservationEvent> {
    std::size_t operator()(const corvagate::ProcessObservationEvent& value) const;
};

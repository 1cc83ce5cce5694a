/*
 * Defines the event that carries one observed fork, exec or exit to the process graph and into its
 * snapshot. The event holds a whole process node plus details of the observation itself, and
 * ProcessGraphStore::apply picks its action by the kind. A field list pairs each member with its
 * name for generic code.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>

#include "core-models/ProcessIdentity.hpp"
#include "core-models/ProcessNode.hpp"
#include "foundation/Fields.hpp"
#include "foundation/Json.hpp"
#include "foundation/RawValueEnum.hpp"
#include "foundation/Text.hpp"
#include "foundation/Uuid.hpp"

namespace corvagate {

// A new kind needs a text in the table below and a case in ProcessGraphStore::apply, whose switch
// has no default.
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
    // When the event was observed, not when the process launched; the graph orders its nodes by
    // the launch time in the process identity.
    Timestamp observedAt{};
    ProcessObservationKind kind = ProcessObservationKind::fork;
    // The child of a fork, the target of an exec, the exiting process of an exit.
    ProcessNode process{};
    // On a fork or exec, the graph uses this only when the process node names no parent itself.
    std::optional<AuditToken> parentAuditToken{};
    // Not used for linking: the graph builds its ancestry from parent tokens alone.
    std::optional<AuditToken> responsibleAuditToken{};
    // Raw wait status; exit events only.
    std::optional<std::int32_t> exitStatus{};
    std::uint32_t messageVersion = 0;
    // Optional, so that an event without a number differs from one numbered 0.
    std::optional<std::uint64_t> sequenceNumber{};
    std::optional<std::uint64_t> globalSequenceNumber{};
    Text summary{};

    friend bool operator==(const ProcessObservationEvent&, const ProcessObservationEvent&) = default;

    // The names are the same as the JSON keys, so a renamed or added member has to be changed here
    // as well as in the coder.
    static constexpr auto fields() {
        return std::tuple{
            field("id", &ProcessObservationEvent::id),
            field("observedAt", &ProcessObservationEvent::observedAt),
            field("kind", &ProcessObservationEvent::kind),
            field("process", &ProcessObservationEvent::process),
            field("parentAuditToken", &ProcessObservationEvent::parentAuditToken),
            field("responsibleAuditToken", &ProcessObservationEvent::responsibleAuditToken),
            field("exitStatus", &ProcessObservationEvent::exitStatus),
            field("messageVersion", &ProcessObservationEvent::messageVersion),
            field("sequenceNumber", &ProcessObservationEvent::sequenceNumber),
            field("globalSequenceNumber", &ProcessObservationEvent::globalSequenceNumber),
            field("summary", &ProcessObservationEvent::summary),
        };
    }
};

}  // namespace corvagate

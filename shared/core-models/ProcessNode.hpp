/*
 * Models a process as a graph node: its identity, its tags, its links and whether it still runs.
 * Links are audit tokens instead of pointers, so a node can be copied without its neighbours, and
 * finding a neighbour takes a lookup elsewhere.
 */
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

#include "core-models/ProcessIdentity.hpp"
#include "core-models/ProcessTag.hpp"
#include "foundation/Fields.hpp"
#include "foundation/Json.hpp"
#include "foundation/RawValueEnum.hpp"

namespace corvagate {

enum class ProcessState {
    running,
    exited,
};

template <>
struct RawValueCases<ProcessState> {
    static constexpr std::array cases{
        RawValueCase<ProcessState>{ProcessState::running, "running"},
        RawValueCase<ProcessState>{ProcessState::exited, "exited"},
    };
};

// One node of the process graph, linked to its parent and children by audit token.
struct ProcessNode {
    ProcessIdentity identity{};
    std::set<ProcessTag> tags{};
    // Stored apart from identity.parentAuditToken; changing one leaves the other as it was.
    std::optional<AuditToken> parentAuditToken{};
    // Order and repeats are kept and count in equality: a node listing two children as A, B
    // differs from one listing B, A.
    std::vector<AuditToken> childAuditTokens{};
    ProcessState state = ProcessState::running;

    friend bool operator==(const ProcessNode&, const ProcessNode&) = default;

    static constexpr auto fields() {
        return std::tuple{
            field("identity", &ProcessNode::identity),
            field("tags", &ProcessNode::tags),
            field("parentAuditToken", &ProcessNode::parentAuditToken),
            field("childAuditTokens", &ProcessNode::childAuditTokens),
            field("state", &ProcessNode::state),
        };
    }
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::ProcessNode> : corvagate::FieldHash<corvagate::ProcessNode> {};

#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include "core-models/ProcessIdentity.hpp"
#include "core-models/ProcessTag.hpp"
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
    std::optional<AuditToken> parentAuditToken{};
    std::vector<AuditToken> childAuditTokens{};
    ProcessState state = ProcessState::running;

    friend bool operator==(const ProcessNode&, const ProcessNode&) = default;
};

template <>
struct JsonCoder<ProcessNode> {
    static Json encode(const ProcessNode& value);
    static ProcessNode decode(const JsonIn& in);
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::ProcessNode> {
    std::size_t operator()(const corvagate::ProcessNode& value) const;
};

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "foundation/Base64.hpp"
#include "foundation/Dates.hpp"
#include "foundation/Json.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

// The kernel's audit token of a process (32 bytes as handed over); kept opaque and never
// length-checked, since only the producers know its shape.
using AuditToken = Bytes;

// Everything known about one process image. No field is validated.
struct ProcessIdentity {
    std::int32_t pid = 0;
    AuditToken auditToken{};
    Text executablePath{};
    std::optional<Text> bundleID{};
    std::optional<Text> signingID{};
    std::optional<Text> teamID{};
    std::optional<Text> cdHash{};
    std::optional<std::uint32_t> userID{};
    std::optional<Text> tty{};
    std::optional<Text> cwd{};
    std::vector<Text> argv{};
    std::optional<Text> scriptPath{};
    std::optional<AuditToken> parentAuditToken{};
    std::optional<AuditToken> responsibleAuditToken{};
    Timestamp launchTime{};

    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};

template <>
struct JsonCoder<ProcessIdentity> {
    static Json encode(const ProcessIdentity& value);
    static ProcessIdentity decode(const JsonIn& in);
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::ProcessIdentity> {
    std::size_t operator()(const corvagate::ProcessIdentity& value) const;
};

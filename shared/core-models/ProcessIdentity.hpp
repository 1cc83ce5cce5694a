/*
 * Holds what is known about one process as plain data, with memberwise equality and a table that
 * pairs each member with its name. Members that may be unknown are std::optional, which keeps "not
 * known" apart from an empty text or a zero. A new member is picked up by equality on its own, but
 * has to be added by hand to fields() and to the functions in ProcessIdentity.cpp.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>
#include <vector>

#include "foundation/Base64.hpp"
#include "foundation/Dates.hpp"
#include "foundation/Fields.hpp"
#include "foundation/Json.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

// The kernel's audit token of a process (32 bytes as handed over); kept opaque and never
// length-checked, since only the producers know its shape.
using AuditToken = Bytes;

// Everything known about one process image. No field is validated.
struct ProcessIdentity {
    // The system reuses pids after a process ends, so a pid alone does not tell two processes
    // apart; equality also compares the token and the launch time.
    std::int32_t pid = 0;
    AuditToken auditToken{};
    Text executablePath{};
    std::optional<Text> bundleID{};
    std::optional<Text> signingID{};
    std::optional<Text> teamID{};
    std::optional<Text> cdHash{};
    // Optional because 0 is a real user, root, and could not also mean unknown.
    std::optional<std::uint32_t> userID{};
    std::optional<Text> tty{};
    std::optional<Text> cwd{};
    std::vector<Text> argv{};
    std::optional<Text> scriptPath{};
    std::optional<AuditToken> parentAuditToken{};
    std::optional<AuditToken> responsibleAuditToken{};
    Timestamp launchTime{};

    friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;

    static constexpr auto fields() {
        return std::tuple{
            field("pid", &ProcessIdentity::pid),
            field("auditToken", &ProcessIdentity::auditToken),
            field("executablePath", &ProcessIdentity::executablePath),
            field("bundleID", &ProcessIdentity::bundleID),
            field("signingID", &ProcessIdentity::signingID),
            field("teamID", &ProcessIdentity::teamID),
            field("cdHash", &ProcessIdentity::cdHash),
            field("userID", &ProcessIdentity::userID),
            field("tty", &ProcessIdentity::tty),
            field("cwd", &ProcessIdentity::cwd),
            field("argv", &ProcessIdentity::argv),
            field("scriptPath", &ProcessIdentity::scriptPath),
            field("parentAuditToken", &ProcessIdentity::parentAuditToken),
            field("responsibleAuditToken", &ProcessIdentity::responsibleAuditToken),
            field("launchTime", &ProcessIdentity::launchTime),
        };
    }
};

}  // namespace corvagate

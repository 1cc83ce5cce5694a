#pragma once

// The audit token of a process: the 32 bytes that name one process image across every program, and
// the key of the process graph. Linux has no such token, so it is made from what /proc shows of
// the process. Whoever needs the token of a process (the observer for each event, the network
// filter for a socket's owner) computes it here, so that both arrive at the same bytes.
//
// Layout: eight unsigned 32-bit words, each little-endian, word 0 first (bytes 4n to 4n+3):
//
//   word  content                      from
//   0     audit user id (login uid)    /proc/<pid>/loginuid; 4294967295 when unset or not kept
//   1     effective user id            "Uid:" line of /proc/<pid>/status, second number
//   2     effective group id           "Gid:" line, second number
//   3     real user id                 "Uid:" line, first number
//   4     real group id                "Gid:" line, first number
//   5     process id                   the thread-group id (what user space calls the pid)
//   6     audit session id             /proc/<pid>/sessionid; 4294967295 when unset or not kept
//   7     pid version                  low 32 bits of the start time in clock ticks since boot
//                                      (field 22 of /proc/<pid>/stat)
//
// Words 5 and 7 together tell a process from a later one that reuses its pid. The effective and
// real ids are read when the token is made: a process that changes its ids later (setuid after
// start) gets a different token from then on, as it would from the kernel of the other platform.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "platform/process/ProcProcess.hpp"

namespace corvagate::platform {

struct ProcessAuditToken {
    static constexpr std::size_t byteCount = 32;
    static constexpr std::uint32_t unsetAuditID = 4294967295u;

    std::uint32_t auditUserID = unsetAuditID;
    std::uint32_t effectiveUserID = 0;
    std::uint32_t effectiveGroupID = 0;
    std::uint32_t realUserID = 0;
    std::uint32_t realGroupID = 0;
    std::uint32_t pid = 0;
    std::uint32_t auditSessionID = unsetAuditID;
    std::uint32_t pidVersion = 0;

    // The eight words in the layout above.
    std::array<std::uint32_t, 8> words() const noexcept;
    std::array<std::uint8_t, byteCount> bytes() const noexcept;
    // Absent for fewer than 32 bytes; bytes after the first 32 are ignored.
    static std::optional<ProcessAuditToken> fromBytes(std::span<const std::uint8_t> bytes) noexcept;

    friend bool operator==(const ProcessAuditToken&, const ProcessAuditToken&) = default;
};

// The pid version of a start time: its low 32 bits.
constexpr std::uint32_t pidVersionOfStartTime(std::uint64_t startTimeTicks) noexcept {
    return static_cast<std::uint32_t>(startTimeTicks & 0xffffffffu);
}

// The token from the parts of /proc it is made of.
ProcessAuditToken makeProcessAuditToken(const ProcProcessStat& stat, const ProcProcessIds& ids,
                                        std::optional<std::uint32_t> auditUserID,
                                        std::optional<std::uint32_t> auditSessionID) noexcept;

// The token of the process as /proc shows it now; absent when its stat or status cannot be read.
std::optional<ProcessAuditToken> readProcessAuditToken(const ProcProcess& process);
std::optional<ProcessAuditToken> readProcessAuditToken(pid_t pid, const std::filesystem::path& procRoot = "/proc");

}  // namespace corvagate::platform

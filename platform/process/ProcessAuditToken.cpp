/*
 * Builds a process's audit token from /proc and converts it to and from its byte form. The readers
 * gather the parts and pass them to makeProcessAuditToken, which does no I/O and cannot fail. The
 * word order is written out twice, in words(), which bytes() serializes, and in fromBytes(), so
 * both must change together or tokens stop surviving a round trip.
 */
#include "platform/process/ProcessAuditToken.hpp"

namespace corvagate::platform {

std::array<std::uint32_t, 8> ProcessAuditToken::words() const noexcept {
    return {auditUserID, effectiveUserID, effectiveGroupID, realUserID, realGroupID, pid, auditSessionID, pidVersion};
}

std::array<std::uint8_t, ProcessAuditToken::byteCount> ProcessAuditToken::bytes() const noexcept {
    std::array<std::uint8_t, byteCount> result{};
    const auto all = words();
    for (std::size_t word = 0; word < all.size(); ++word) {
        // Shifts give the same bytes on any host byte order: pid 4660 (0x1234), word 5, fills
        // bytes 20 to 23 with 0x34, 0x12, 0, 0.
        for (std::size_t byte = 0; byte < 4; ++byte)
            result[word * 4 + byte] = static_cast<std::uint8_t>((all[word] >> (8 * byte)) & 0xffu);
    }
    return result;
}

std::optional<ProcessAuditToken> ProcessAuditToken::fromBytes(std::span<const std::uint8_t> bytes) noexcept {
    if (bytes.size() < byteCount) return std::nullopt;
    const auto word = [&bytes](std::size_t index) {
        std::uint32_t value = 0;
        // Widened before the shift: a byte promotes to signed int, where 0x80 shifted by 24 would
        // reach the sign bit.
        for (std::size_t byte = 0; byte < 4; ++byte)
            value |= static_cast<std::uint32_t>(bytes[index * 4 + byte]) << (8 * byte);
        return value;
    };
    ProcessAuditToken token;
    token.auditUserID = word(0);
    token.effectiveUserID = word(1);
    token.effectiveGroupID = word(2);
    token.realUserID = word(3);
    token.realGroupID = word(4);
    token.pid = word(5);
    token.auditSessionID = word(6);
    token.pidVersion = word(7);
    return token;
}

ProcessAuditToken makeProcessAuditToken(const ProcProcessStat& stat, const ProcProcessIds& ids,
                                        std::optional<std::uint32_t> auditUserID,
                                        std::optional<std::uint32_t> auditSessionID) noexcept {
    ProcessAuditToken token;
    token.auditUserID = auditUserID.value_or(ProcessAuditToken::unsetAuditID);
    token.effectiveUserID = ids.effectiveUserID;
    token.effectiveGroupID = ids.effectiveGroupID;
    token.realUserID = ids.realUserID;
    token.realGroupID = ids.realGroupID;
    token.pid = static_cast<std::uint32_t>(stat.pid);
    token.auditSessionID = auditSessionID.value_or(ProcessAuditToken::unsetAuditID);
    // A start time of 4294967301 ticks (2^32 + 5) gives version 5.
    token.pidVersion = pidVersionOfStartTime(stat.startTimeTicks);
    return token;
}

std::optional<ProcessAuditToken> readProcessAuditToken(const ProcProcess& process) {
    // Every read goes through the same directory descriptor, so all parts belong to one process.
    const auto stat = process.stat();
    const auto ids = process.ids();
    // Both are required, since default ids of 0 would read as root; missing audit ids just become
    // the unset value.
    if (!stat || !ids) return std::nullopt;
    return makeProcessAuditToken(*stat, *ids, process.auditUserID(), process.auditSessionID());
}

std::optional<ProcessAuditToken> readProcessAuditToken(pid_t pid, const std::filesystem::path& procRoot) {
    const auto process = ProcProcess::open(pid, procRoot);
    if (!process) return std::nullopt;
    return readProcessAuditToken(*process);
}

}  // namespace corvagate::platform

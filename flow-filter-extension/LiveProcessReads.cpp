/*
 * Turns an audit token into a read key and the user to charge, hands the blocking work to budgeted
 * readers, and unwraps what comes back for the waiting flow.
 */
#include "flow-filter-extension/LiveProcessReads.hpp"

#include <string>
#include <utility>

#include "platform/process/ProcessAuditToken.hpp"

namespace corvagate {

// Members are initialised in declaration order: own_ must exist before reads_ refers to it, and
// reads_ before the room waiters are made on it.
LiveProcessReads::LiveProcessReads(Options options, platform::BudgetedReads* shared, platform::Clock& clock)
    : own_(shared ? nullptr : std::make_unique<platform::BudgetedReads>(std::move(options))),
      reads_(shared ? *shared : *own_),
      clock_(clock),
      roomWaiters_(platform::RoomWaiters::make(reads_)) {}

LiveProcessReads::~LiveProcessReads() = default;

LiveProcessReads::Outcome LiveProcessReads::read(const AuditToken& token, platform::MonotonicTime deadline,
                                                 platform::Duration longestWait, Read read,
                                                 std::optional<std::uint64_t> execGeneration) {
    // A token that does not decode is charged to no user that readers are kept for.
    const auto parts = platform::ProcessAuditToken::fromBytes(token);
    const uid_t user = parts ? parts->realUserID : static_cast<uid_t>(-1);
    // Tagged first, so that no token, whatever its length, names another read.
    std::string key(1, execGeneration ? 'g' : 'p');
    // A 32-byte token gives a 33-byte key after 'p', and a 41-byte key after 'g' and the eight
    // generation bytes.
    if (execGeneration) key.append(reinterpret_cast<const char*>(&*execGeneration), sizeof *execGeneration);
    key.append(token.begin(), token.end());
    platform::BudgetedReads::Outcome outcome = reads_.read(key, user, clock_, deadline, longestWait,
                                                           [read = std::move(read)]() -> std::any { return read(); });
    if (!outcome.inTime) return Outcome{std::nullopt, false, outcome.refused};
    // The pointer form yields null instead of throwing on another type, so that case becomes an
    // empty node that still counts as in time.
    const Node* node = std::any_cast<Node>(&outcome.result);
    return Outcome{node ? *node : std::nullopt, true};
}

}  // namespace corvagate

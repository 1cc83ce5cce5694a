#pragma once

// The callers that wait for room in one BudgetedReads (a read or a wait of theirs was refused), each
// kept once however often it asks again, and woken together the next time the reads make room. A
// caller handing the reads a wake of its own at every refusal would leave them a list that only
// grows while another user's reads hang and nothing ends. Shared with the wake it hands the reads,
// which may come after its owner is gone. Thread-safe.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "foundation/Uuid.hpp"
#include "platform/process/BudgetedReads.hpp"

namespace corvagate::platform {

class RoomWaiters : public std::enable_shared_from_this<RoomWaiters> {
public:
    static constexpr std::size_t defaultLimit = 8192;

    // The reads must outlive every wait().
    static std::shared_ptr<RoomWaiters> make(BudgetedReads& reads, std::size_t limit = defaultLimit);

    // Keeps `wake` for `caller` (in place of one kept before) until room may have come, then calls it
    // once; false, keeping nothing, when `limit` other callers wait already. `wake` must not call
    // back into the waiters.
    bool wait(const Uuid& caller, std::function<void()> wake);
    // The caller waits no longer.
    void forget(const Uuid& caller);

private:
    RoomWaiters(BudgetedReads& reads, std::size_t limit) : reads_(reads), limit_(limit) {}
    void wakeAll();

    BudgetedReads& reads_;
    std::size_t limit_;
    std::mutex mutex_;
    std::unordered_map<Uuid, std::function<void()>> waiting_;  // guarded by mutex_
    bool handedToReads_ = false;                               // guarded by mutex_
};

}  // namespace corvagate::platform

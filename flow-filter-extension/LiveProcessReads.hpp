#pragma once

// Reads of running processes for the live lookup, run where they cannot hold a flow
// (BudgetedReads.hpp): one read per process (by its audit token) under way, charged to the real
// user of the token, which no process of it can choose. No read takes a page of the process's
// memory that a file system gives, but reading its arguments takes its memory map's lock, which the
// process can keep taken as long as it likes (a thread of its own waiting on a page from a file
// system it serves itself, another waiting to change the map).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core-models/ProcessNode.hpp"
#include "foundation/Shared.hpp"
#include "foundation/Uuid.hpp"
#include "platform/base/Clock.hpp"
#include "platform/process/BudgetedReads.hpp"
#include "platform/process/RoomWaiters.hpp"

namespace corvagate {

class LiveProcessReads {
public:
    using Options = platform::BudgetedReads::Options;
    using Node = std::optional<Shared<ProcessNode>>;
    using Read = std::function<Node()>;

    // What a flow gets of a read: what it gave, when it ended in time. Refused: no room was left
    // for it (BudgetedReads::Outcome).
    struct Outcome {
        Node node;
        bool inTime = true;
        bool refused = false;
    };

    // Reads of their own, on the readers and under the budget of `options`; with `shared`, reads
    // that share those readers and their budget with whoever else reads there instead. `shared` and
    // the clock must outlive every read.
    LiveProcessReads(Options options, platform::BudgetedReads* shared, platform::Clock& clock);
    LiveProcessReads(const LiveProcessReads&) = delete;
    LiveProcessReads& operator=(const LiveProcessReads&) = delete;
    ~LiveProcessReads();

    // What `read` gives for the process of `token`: the read of that process under way, else `read`
    // started now on a reader, waited for until `deadline` (on the clock's monotonic time) and at most
    // `longestWait` after that read began. With `execGeneration`, a read of the image the process ran
    // then, which is one read apart from that of the process as it runs now.
    Outcome read(const AuditToken& token, platform::MonotonicTime deadline, platform::Duration longestWait, Read read,
                 std::optional<std::uint64_t> execGeneration = std::nullopt);
    // Calls `wake` once, when room for a refused read of the flow may have come, however often the
    // flow asks (RoomWaiters.hpp); false, keeping nothing, when too many flows wait already.
    bool waitForRoom(const Uuid& flow, std::function<void()> wake) { return roomWaiters_->wait(flow, std::move(wake)); }
    void forgetRoomWait(const Uuid& flow) { roomWaiters_->forget(flow); }

private:
    std::unique_ptr<platform::BudgetedReads> own_;
    platform::BudgetedReads& reads_;
    platform::Clock& clock_;
    std::shared_ptr<platform::RoomWaiters> roomWaiters_;
};

}  // namespace corvagate

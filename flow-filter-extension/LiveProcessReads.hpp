#pragma once

// Reads of running processes for the live lookup, run where they cannot hold a flow. No read takes
// a page of the process's memory that a file system gives, but reading its arguments takes its
// memory map's lock, and the process can keep that taken as long as it likes (a thread of its own
// waiting on a page from a file system it serves itself, another waiting to change the map), though
// never beyond a SIGKILL of the reader's program; so each read runs on a reader thread, and the flow
// that asked waits for it only until its deadline, then goes on without it.
//
// At most one read per process (by its audit token) is under way: a flow that needs a process being
// read waits for that read, and never longer than its `longestWait` after the read began, so that a
// read that hangs costs the flows after its first none of their time. At most `readLimit` reads are
// under way at once, and at most `readLimitPerUser` of one user's processes (the login's, the token's
// audit user id, where it is set; else the effective user), so that one user's hanging processes,
// under whichever uids they run, leave readers for everyone else's; a read past either limit is
// refused, as if its deadline had passed. A read that ends after every flow stopped waiting for it
// is dropped.
//
// A read holds what it is given, never the reads' owner: the owner may be gone before a read that
// hangs ends. Thread-safe.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core-models/ProcessNode.hpp"
#include "foundation/Shared.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/WorkerThreads.hpp"

namespace corvagate {

class LiveProcessReads {
public:
    struct Options {
        // Where reads run. Unset: on the thread that asks, which waits for each however long it
        // takes. They must outlive every read handed to them.
        platform::WorkerThreads* readers = nullptr;
        std::size_t readLimit = 16;
        std::size_t readLimitPerUser = 8;
    };

    using Node = std::optional<Shared<ProcessNode>>;
    using Read = std::function<Node()>;

    // What a flow gets of a read: what it gave, when it ended in time.
    struct Outcome {
        Node node;
        bool inTime = true;
    };

    // The clock must outlive every read.
    LiveProcessReads(Options options, platform::Clock& clock);
    LiveProcessReads(const LiveProcessReads&) = delete;
    LiveProcessReads& operator=(const LiveProcessReads&) = delete;
    ~LiveProcessReads();

    // What `read` gives for the process of `token`: the read of that process under way, else `read`
    // started now on a reader, waited for until `deadline` (on the clock's monotonic time) and at most
    // `longestWait` after that read began. With `execGeneration`, a read of the image the process ran
    // then, which is one read apart from that of the process as it runs now.
    Outcome read(const AuditToken& token, platform::MonotonicTime deadline, platform::Duration longestWait, Read read,
                 std::optional<std::uint64_t> execGeneration = std::nullopt);

private:
    struct State;

    Options options_;
    platform::Clock& clock_;
    std::shared_ptr<State> state_;
};

}  // namespace corvagate

#pragma once

// Reads of running processes, or of /proc on their behalf, run where they cannot hold the thread
// that asks. A read may wait as long as a process likes (reading its arguments takes its memory
// map's lock, which it can keep taken, though never beyond a SIGKILL of the reader's program) or
// take long for a user with many processes (a scan of all their descriptors); so each read runs on
// a reader thread, and the thread that asked waits for it only until its deadline, then goes on
// without it.
//
// At most one read per key is under way: a caller that asks for a key being read waits for that
// read, and never longer than its `longestWait` after the read began, so that a read that hangs
// costs the callers after its first none of their time. At most `readLimit` reads are under way at
// once, and at most `readLimitPerUser` charged to one user. A read is charged to a user no process
// can choose: the real user of the process read (its login uid can be written once by any process
// whose login has none), and a user's subordinate uids (/etc/subuid, which root keeps) to that user,
// so that one user's processes, under whichever uids its containers run them, leave readers for
// everyone else's. Of the readers, `reservedReads` are kept for root's reads and as many for the
// desktop user's: other users' reads never take those. A read past any of these is refused, as if
// its deadline had passed. A read that ends after every caller stopped waiting for it is dropped.
//
// The callers that wait are shared out alike, each charged to the user its read is: at most
// `waitLimit` wait at once, at most `waitLimitPerUser` for one user's reads, and `reservedWaits` are
// kept for root's and as many for the desktop user's. A caller past any of these does not wait, nor
// start a read, as if its deadline had passed. The callers are the filter's workers, each holding a
// flow: one user's processes that are slow to read (another user's trees of new processes with
// long argument lists, on a loaded machine) would otherwise hold every worker until their deadlines,
// and every other flow, root's and the desktop user's among them, would wait in the kernel's queue
// behind theirs.
//
// A read holds what it is given, never the reads' owner: the owner may be gone before a read that
// hangs ends. Thread-safe.

#include <sys/types.h>

#include <any>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/base/Clock.hpp"
#include "platform/base/WorkerThreads.hpp"
#include "platform/process/SubordinateUserIDs.hpp"

namespace corvagate::platform {

class BudgetedReads {
public:
    struct Options {
        // Where reads run. Unset: on the thread that asks, which waits for each however long it
        // takes. They must outlive every read handed to them.
        WorkerThreads* readers = nullptr;
        std::size_t readLimit = 16;
        std::size_t readLimitPerUser = 8;
        // Kept for root's reads, and as many again for the desktop user's.
        std::size_t reservedReads = 4;
        // The desktop user of the moment, asked outside the reads' lock. Unset: none.
        std::function<std::optional<uid_t>()> desktopUser{};
        // Owner lines "<user name or uid>:<first uid>:<count>"; taken only from a regular file of
        // root's that no one else may write.
        std::filesystem::path subordinateUserIDs = "/etc/subuid";
        // Of the filter's 32 workers, those no wait may take stay free for flows that need no read.
        std::size_t waitLimit = 24;
        std::size_t waitLimitPerUser = 8;
        // Kept for root's waits, and as many again for the desktop user's.
        std::size_t reservedWaits = 4;
    };

    // What a caller gets of a read: what it gave, when it ended in time. A refused caller (past a
    // share, or past its deadline before the read began) neither waited nor started a read.
    struct Outcome {
        std::any result;
        bool inTime = true;
        bool refused = false;
    };
    using Read = std::function<std::any()>;

    explicit BudgetedReads(Options options);
    BudgetedReads(const BudgetedReads&) = delete;
    BudgetedReads& operator=(const BudgetedReads&) = delete;
    ~BudgetedReads();

    // The program's readers (threads on the asking thread's CPU, with room for the reads of more
    // than one owner), whose desktop user is the console user: shared by everything that reads
    // processes for a flow. Never destroyed: destroying readers waits for their reads, and one may
    // never end.
    static BudgetedReads& shared();

    // What `read` gives for `key`: the read of that key under way, else `read` started now on a
    // reader and charged to chargedUser(`user`), waited for until `deadline` (on the clock's
    // monotonic time) and at most `longestWait` after that read began.
    Outcome read(const std::string& key, uid_t user, Clock& clock, MonotonicTime deadline, Duration longestWait,
                 Read read);

    // The user a read for `user` is charged to: the user whose subordinate uids hold it, else itself.
    uid_t chargedUser(uid_t user) const;

    // Calls `wake` once, on the thread that makes the room, when a read ends or a caller stops
    // waiting: a caller refused for lack of room may then be let in. At once when nothing is under
    // way. `wake` must not call back into the reads.
    void whenRoom(std::function<void()> wake);

private:
    struct State;

    Options options_;
    std::shared_ptr<State> state_;
    std::unique_ptr<SubordinateUserIDs> subordinates_;
};

}  // namespace corvagate::platform

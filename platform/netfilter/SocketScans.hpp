#pragma once

// The scans of /proc for a socket's holders (SocketProcessFinder.hpp) that the filter host's flows
// wait for (LinuxNetworkFilterHost.hpp). A scan runs on a reader under the reads' budget
// (BudgetedReads.hpp), and a flow waits for it until its deadline; a flow that may wait paused does
// so instead of joining a scan under way, of waiting for one past its deadline, and of going without
// one for want of a reader. One flow begins a socket's scan, the flows that come for the same socket
// meanwhile wait for it, and when it ends every one of them is resumed and takes what it found, once,
// whatever flow comes next; a scan of the socket that a flow which could not wait paused ran ends
// their wait too. A scan that ends without an answer (late, or refused a reader) has them try again.
// So a scan runs on past the deadline of the flow that began it, to `limit`. A scan holds these
// scans, never the host, which may be gone first. Thread-safe.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/Uuid.hpp"
#include "platform/base/Clock.hpp"
#include "platform/netfilter/SocketProcessFinder.hpp"
#include "platform/network/SocketOwner.hpp"
#include "platform/process/BudgetedReads.hpp"
#include "platform/process/RoomWaiters.hpp"

namespace corvagate::platform {

class SocketScans : public std::enable_shared_from_this<SocketScans> {
public:
    // What a socket's holders are, as a scan found them: the process, and every holder counted.
    using Found = std::pair<std::optional<pid_t>, std::vector<pid_t>>;
    // A scan of the socket's holders (SocketProcessFinder::find), run on a reader; it may outlive the scans.
    using Find =
        std::function<Found(const SocketIdentity&, SocketProcessFinder::Search, const SocketProcessFinder::Late&)>;
    // Resumes a paused flow; may come before the flow is held, and after the host is gone.
    using Resume = std::function<void(const Uuid&)>;

    struct Options {
        // How long a flow waits for a scan where it cannot wait paused.
        Duration deadline{};
        // How long a scan that flows wait for paused goes on at most.
        Duration limit{};
        // What the scans of every other user's processes are charged to.
        uid_t otherUsersCharge = static_cast<uid_t>(-1);
    };

    // The reads and the clock must outlive every scan.
    static std::shared_ptr<SocketScans> make(BudgetedReads& reads, Clock& clock, Find find, Resume resume,
                                             Options options);

    // A flow that may wait paused for a scan: `deferred` says it does, and it is resumed once it can
    // take an answer.
    struct Wait {
        Uuid flow;
        bool mayWait = false;
        bool deferred = false;
    };

    // What a scan of `socket` found; none when it was late or refused, or when the flow waits.
    std::optional<Found> scan(const SocketIdentity& socket, SocketProcessFinder::Search search, Wait* wait);
    // The flow waits for room for a scan no longer.
    void forget(const Uuid& flow);

private:
    struct Gate {
        std::uint64_t generation = 0;  // of the scan begun last
        bool underWay = false;
        std::vector<Uuid> waiting;
        std::optional<Found> found;  // the newest answer, for the flows in mayTake
        std::uint64_t foundBy = 0;   // the generation that found it
        std::unordered_set<Uuid> mayTake;
    };
    struct Entry {
        std::optional<Found> found;             // what a scan it waited for found
        std::optional<std::uint64_t> begins{};  // no scan is under way: this flow begins this one
    };
    static constexpr std::size_t leftoverLimit = 4096;

    SocketScans(BudgetedReads& reads, Clock& clock, Find find, Resume resume, Options options);

    Entry enter(const std::string& key, const Uuid& flow);
    // The flow that began the scan `generation` waits for its end too, its own deadline past.
    void waitFor(const std::string& key, std::uint64_t generation, const Uuid& flow);
    // The scan `generation` of `key` ended, or (none) another scan of the socket did: the flows waiting
    // are resumed, to take what it found, or to try again where it found nothing.
    void finish(const std::string& key, std::optional<std::uint64_t> generation, const std::optional<Found>& found);

    BudgetedReads& reads_;
    Clock& clock_;
    Find find_;
    Resume resume_;
    Options options_;
    std::shared_ptr<RoomWaiters> roomWaiters_;
    std::mutex mutex_;
    std::uint64_t generations_ = 0;                // guarded by mutex_
    std::unordered_map<std::string, Gate> gates_;  // guarded by mutex_
};

}  // namespace corvagate::platform

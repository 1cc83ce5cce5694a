#pragma once

// The shares of a bounded set of readers of processes: at most `readLimit` reads under way at once,
// at most `readLimitPerUser` charged to one user, and of the readers `reservedReads` kept for root's
// reads and as many for the desktop user's, which other users' reads never take. So one user's
// processes that never let their reads end leave readers for everyone else's, and however many
// users do so, root's and the desktop user's reads are served. The owner names the user each read
// is charged to, one that no process can choose (its real user, SubordinateUserIDs.hpp). The threads
// that wait for reads are shared out the same way (BudgetedReads.hpp).
//
// Not thread-safe: its owner's lock guards it.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <unordered_map>

namespace corvagate::platform {

class ReaderShares {
public:
    struct Limits {
        std::size_t readLimit = 0;
        std::size_t readLimitPerUser = 0;
        std::size_t reservedReads = 0;
    };

    explicit ReaderShares(Limits limits) : limits_(limits) {}

    // Counts one more read charged to `user` when it fits, with `desktopUser` the desktop user of the
    // moment (root's share stands for root as the desktop user); false when it does not.
    bool take(uid_t user, std::optional<uid_t> desktopUser);
    // A read that `take` counted for `user` has ended.
    void release(uid_t user);

    std::size_t underWay() const noexcept { return underWay_; }

private:
    std::size_t readsOf(uid_t user) const;

    Limits limits_;
    std::size_t underWay_ = 0;
    std::unordered_map<uid_t, std::size_t> underWayByUser_;
};

}  // namespace corvagate::platform

#include "platform/process/ReaderShares.hpp"

#include <algorithm>

namespace corvagate::platform {

std::size_t ReaderShares::readsOf(uid_t user) const {
    const auto reads = underWayByUser_.find(user);
    return reads == underWayByUser_.end() ? std::size_t{0} : reads->second;
}

bool ReaderShares::take(uid_t user, std::optional<uid_t> desktopUser) {
    if (desktopUser == 0u) desktopUser.reset();
    // The readers root and the desktop user have not taken of those kept for them, but for the
    // reader's own.
    std::size_t kept = 0;
    for (const std::optional<uid_t> reserved : {std::optional<uid_t>(0), desktopUser}) {
        if (reserved && *reserved != user)
            kept += limits_.reservedReads - std::min(limits_.reservedReads, readsOf(*reserved));
    }
    if (underWay_ + kept >= limits_.readLimit || readsOf(user) >= limits_.readLimitPerUser) return false;
    ++underWayByUser_[user];
    ++underWay_;
    return true;
}

void ReaderShares::release(uid_t user) {
    const auto reads = underWayByUser_.find(user);
    if (reads == underWayByUser_.end()) return;
    --underWay_;
    if (--reads->second == 0) underWayByUser_.erase(reads);
}

}  // namespace corvagate::platform

/*
 * Counts messages taken without a break under the mutex and publishes the flood state through an
 * atomic, so a flow's loop checks it without locking.
 */
#include "platform/netfilter/DnsLogTaker.hpp"

#include <utility>

namespace corvagate::platform {

DnsLogTaker::DnsLogTaker(Take take) : take_(std::move(take)) {}

std::optional<std::size_t> DnsLogTaker::takeOne() {
    MutexLock lock(mutex_);
    const auto taken = take_();
    withoutBreak_ = taken ? withoutBreak_ + 1 : 0;
    flooded_ = withoutBreak_ >= floodedAfter;
    return taken;
}

std::size_t DnsLogTaker::takeForFlow(const Clock& clock, MonotonicTime deadline) {
    std::size_t queued = 0;
    while (!flooded()) {
        const auto taken = takeOne();
        if (!taken) break;
        queued += *taken;
        // Checked after a take: a deadline already past still allows one message.
        if (clock.monotonicNow() >= deadline) break;
    }
    return queued;
}

}  // namespace corvagate::platform

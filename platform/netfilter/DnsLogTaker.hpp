#pragma once

// Takes the DNS packets that wait in the filter's log group, one at a time, for the thread that
// reads them and for new flows.
//
// A program connects as soon as it has read its answer, which may still wait in the log group: a
// new flow takes what waits there itself (`takeForFlow`), so that an answer listing its address is
// queued and waited for (DnsAnswerCache::name). That answer came just before the flow, behind all
// the log group held then, so taking pays only while the group is read about as fast as it fills.
// Once it has held packets without running empty for `floodedAfter` of them (a flood), a flow
// takes nothing until a taker finds it empty again: it waits only for answers already taken that
// list its address, instead of reading, up to its bound, packets that do not concern it, and may
// miss the name that an answer still waiting would give. Thread-safe.

#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>

#include "foundation/Mutex.hpp"
#include "platform/base/Clock.hpp"

namespace corvagate::platform {

class DnsLogTaker {
public:
    static constexpr std::size_t floodedAfter = 1024;

    // Takes one message of the log group without waiting: how many answers it queued, nothing when
    // the group held none. Called by one taker at a time.
    using Take = std::function<std::optional<std::size_t>()>;

    explicit DnsLogTaker(Take take);

    // One message, as `take` gives it.
    std::optional<std::size_t> takeOne() CG_EXCLUDES(mutex_);
    // What a new flow takes: messages until the log group is empty or flooded, or `deadline` on
    // `clock` has come. Returns how many answers they queued.
    std::size_t takeForFlow(const Clock& clock, MonotonicTime deadline) CG_EXCLUDES(mutex_);
    bool flooded() const { return flooded_.load(); }

private:
    Take take_;
    Mutex mutex_;                                         // one taker at a time
    std::size_t withoutBreak_ CG_GUARDED_BY(mutex_) = 0;  // messages taken since the group was last found empty
    std::atomic<bool> flooded_{false};
};

}  // namespace corvagate::platform

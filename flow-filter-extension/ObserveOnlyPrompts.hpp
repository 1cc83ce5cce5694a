#pragma once

// The observe-only prompts a filter has in flight. Their answers come on the prompt client's
// queue, possibly after the filter is gone: an answer is handled only while the filter lives, and
// the filter's end waits for one being handled. The number in flight is bounded, in all and per
// process, host and port, so that a burst of flows cannot pile up prompts that nobody answers.

#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>

#include "core-models/FlowContext.hpp"

namespace corvagate {

class ObserveOnlyPrompts {
public:
    static constexpr std::size_t maximumInFlight = 64;

    enum class Admission {
        admitted,
        tooMany,    // maximumInFlight are in flight
        duplicate,  // one for the same process, host and port is in flight
    };

    // The process (its executable, else its audit token), the host and the port of the flow.
    static std::string key(const FlowContext& context);

    // Counts a prompt in when it is admitted; finish() counts it out.
    Admission admit(const std::string& key);
    void finish(const std::string& key);
    std::size_t inFlight() const;

    // Runs `work` and returns true while the owner lives; false, without running it, after.
    bool whileOwnerLives(const std::function<void()>& work);
    // From the owner's destructor: waits for work under way, then refuses all later work.
    void ownerGone();

private:
    mutable std::mutex mutex_;
    std::set<std::string> inFlight_;

    std::shared_mutex lifetime_;
    bool ownerAlive_ = true;
};

}  // namespace corvagate

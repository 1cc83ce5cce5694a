#include "platform/base/Clock.hpp"

#include <thread>

namespace corvagate::platform {

SystemClock& SystemClock::shared() {
    // Never destroyed: loggers and queues may read the time while static objects are torn down.
    static SystemClock* clock = new SystemClock;
    return *clock;
}

Timestamp SystemClock::now() const { return std::chrono::system_clock::now(); }

MonotonicTime SystemClock::monotonicNow() const { return std::chrono::steady_clock::now(); }

void SystemClock::sleepFor(Duration duration) { std::this_thread::sleep_for(duration); }

std::cv_status SystemClock::waitUntil(std::condition_variable& condition, std::unique_lock<std::mutex>& lock,
                                      MonotonicTime deadline) {
    return condition.wait_until(lock, deadline);
}

}  // namespace corvagate::platform

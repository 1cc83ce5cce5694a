/*
 * Judges whether a processor is free by comparing the kernel's count of runnable threads with the
 * number of online processors. The answer lives in static atomics shared by all callers, so most
 * calls within 10 milliseconds of a refresh cost no file read.
 */
#include "platform/Spin.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdint>
#include <optional>
#include <system_error>

namespace corvagate::platform {

namespace {

// The fourth field of /proc/loadavg, "<runnable>/<threads>"; absent when it cannot be read.
std::optional<long> runnableThreads() {
    const int descriptor = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    char text[128];
    const ssize_t length = ::read(descriptor, text, sizeof text - 1);
    ::close(descriptor);
    if (length <= 0) return std::nullopt;
    const char* field = text;
    const char* const end = text + length;
    // Stops just after the third blank: in "0.20 0.18 0.12 1/80 11206" the field starts at "1/80",
    // and from_chars ends at the slash with 1.
    for (int blanks = 0; field < end && blanks < 3; ++field) {
        if (*field == ' ') ++blanks;
    }
    long runnable = 0;
    if (std::from_chars(field, end, runnable).ec != std::errc{}) return std::nullopt;
    return runnable;
}

}  // namespace

bool processorsToSpare() noexcept {
    constexpr auto refresh = std::chrono::milliseconds(10);
    static const long processors = ::sysconf(_SC_NPROCESSORS_ONLN);
    static std::atomic<std::int64_t> checkedAt{0};
    static std::atomic<bool> spare{false};
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::int64_t last = checkedAt.load(std::memory_order_relaxed);
    const std::int64_t refreshTicks = std::chrono::duration_cast<std::chrono::steady_clock::duration>(refresh).count();
    // One thread refreshes; the others use the last answer meanwhile.
    if (now - last >= refreshTicks && checkedAt.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
        const auto runnable = runnableThreads();
        // With 4 processors, 3 runnable threads give true and 4 give false. An unreadable count or
        // a failed sysconf gives false, so callers do not spin.
        spare.store(runnable && processors > 0 && *runnable < processors, std::memory_order_relaxed);
    }
    return spare.load(std::memory_order_relaxed);
}

}  // namespace corvagate::platform

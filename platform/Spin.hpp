#pragma once

// A bounded busy wait, for a hand-off between threads that is about to happen: on a virtual machine
// waking a sleeping thread can cost tens of microseconds, while a thread that is still spinning sees
// the change at once. Only for waits that a round trip in flight will end; never for idle waiting.

#include <chrono>

namespace corvagate::platform {

// Tells the processor that this is a spin loop (it saves power and yields to a sibling thread).
inline void cpuRelax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Whether a processor is likely idle now: fewer threads are runnable than the machine has
// processors (read from /proc/loadavg at most every few milliseconds). A spin on a busy machine takes
// the processor from the very thread it waits for, so spins are only for when this holds.
bool processorsToSpare() noexcept;

// Looks at `ready` until it is true or `budget` of real time has passed; true when it became true.
template <class Predicate>
bool spinFor(std::chrono::nanoseconds budget, Predicate&& ready) {
    if (ready()) return true;
    if (budget <= std::chrono::nanoseconds::zero()) return false;
    const auto end = std::chrono::steady_clock::now() + budget;
    while (true) {
        // A clock read costs more than a look: read it once every few dozen looks.
        for (int look = 0; look < 32; ++look) {
            cpuRelax();
            if (ready()) return true;
        }
        if (std::chrono::steady_clock::now() >= end) return false;
    }
}

}  // namespace corvagate::platform

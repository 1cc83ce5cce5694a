#include "platform/base/UuidSource.hpp"

#include <pthread.h>
#include <sys/random.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <span>

namespace corvagate::platform {

namespace {

// A forked child must not hand out the identifiers its parent's pool still holds.
std::atomic<unsigned> forkGeneration{0};

void afterFork() { forkGeneration.fetch_add(1, std::memory_order_relaxed); }

// One system call fills the pool for 256 identifiers: every flow takes three.
struct RandomPool {
    std::array<std::uint8_t, 4096> bytes{};
    std::size_t used = bytes.size();
    unsigned generation = 0;
};

// Past 256 bytes a signal may cut a read short: the rest is read again.
bool fill(std::span<std::uint8_t> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t read = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (read < 0 && errno == EINTR) continue;
        if (read <= 0) return false;
        filled += static_cast<std::size_t>(read);
    }
    return true;
}

}  // namespace

RandomUuidSource& RandomUuidSource::shared() {
    static RandomUuidSource source;
    return source;
}

Uuid RandomUuidSource::next() {
    static const bool forkHandled = ::pthread_atfork(nullptr, nullptr, afterFork) == 0;
    thread_local RandomPool pool;
    const unsigned generation = forkGeneration.load(std::memory_order_relaxed);
    if (!forkHandled) return Uuid::random();
    Uuid uuid;
    if (pool.used + uuid.bytes.size() > pool.bytes.size() || pool.generation != generation) {
        if (!fill(pool.bytes)) return Uuid::random();
        pool.used = 0;
        pool.generation = generation;
    }
    std::memcpy(uuid.bytes.data(), pool.bytes.data() + pool.used, uuid.bytes.size());
    std::memset(pool.bytes.data() + pool.used, 0, uuid.bytes.size());
    pool.used += uuid.bytes.size();
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid;
}

}  // namespace corvagate::platform

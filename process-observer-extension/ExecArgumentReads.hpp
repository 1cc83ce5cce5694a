#pragma once

// Reads of exec'd processes' argument areas for the observer, on reader threads of their own: such
// a read takes the process's memory map's lock, which the process can keep taken as long as it
// likes, so no thread that others' events pass through may do it, and the one who asked waits for
// it only until a deadline of its own.
//
// The readers are shared as platform::ReaderShares shares them: at most `readLimit` reads under way
// at once, at most `readLimitPerUser` of one user's processes (as its owner keys them), and
// `reservedReads` kept for root's processes and as many for the desktop user's, so that however many
// users' processes never let their reads end, root's and the desktop user's are read. A read past
// any of these is refused.
// A read holds what it was given and its own state, never the reads' owner, which may be gone
// before a read that hangs ends. Thread-safe.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/base/WorkerThreads.hpp"
#include "platform/process/EndpointSecurity.hpp"
#include "platform/process/ReaderShares.hpp"

namespace corvagate {

class ExecArgumentReads {
public:
    struct Options {
        // Where reads run; they must outlive every read handed to them. Unset: threads of the
        // program's own, never joined, since a read may never end.
        platform::WorkerThreads* readers = nullptr;
        // Root's and the desktop user's are kept apart from the rest: the other users' processes
        // share 8 readers.
        std::size_t readLimit = 12;
        std::size_t readLimitPerUser = 2;
        std::size_t reservedReads = 2;
        // The desktop user of the moment, as its owner keys users; asked outside the readers' lock.
        // Unset: none.
        std::function<std::optional<std::uint32_t>()> desktopUser{};
    };

    // One read: what it found, once it has ended.
    class Read {
    public:
        bool ended() const noexcept { return ended_.load(std::memory_order_acquire); }
        // Only once ended(): the area's bytes, or nothing where it could not be read.
        const std::optional<std::string>& commandLine() const noexcept { return commandLine_; }

    private:
        friend class ExecArgumentReads;
        std::optional<std::string> commandLine_;
        std::atomic<bool> ended_{false};
    };

    explicit ExecArgumentReads(Options options);
    ExecArgumentReads(const ExecArgumentReads&) = delete;
    ExecArgumentReads& operator=(const ExecArgumentReads&) = delete;

    // Starts reading up to `sizeCap` bytes of `area` for a process of `user`; nothing when refused.
    // `ended` is called on the reader once the read has ended (it must not throw).
    std::shared_ptr<const Read> start(std::uint32_t user,
                                      std::shared_ptr<const platform::EndpointSecurityArgumentArea> area,
                                      std::size_t sizeCap, std::function<void()> ended);

private:
    struct Counts {
        explicit Counts(platform::ReaderShares::Limits limits) : shares(limits) {}

        std::mutex mutex;
        platform::ReaderShares shares;  // guarded by mutex
    };

    Options options_;
    std::shared_ptr<Counts> counts_;
};

}  // namespace corvagate

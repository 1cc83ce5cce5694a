#include "platform/process/BudgetedReads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "foundation/NumberParsing.hpp"
#include "platform/base/ConsoleUser.hpp"
#include "platform/base/FileSystem.hpp"
#include "platform/base/ProcessInformation.hpp"

namespace corvagate::platform {

namespace {

// How long a caller waits for a read awake before it sleeps: a read of an ordinary process takes a
// few hundred microseconds, and a caller that sleeps is woken on another CPU, which in a virtual
// machine costs about as much again. Yielding keeps its CPU for the reader (LocalCpuWorkerThreads).
constexpr auto awakeWait = std::chrono::milliseconds(1);

// /etc/subuid holds a line per range: a few kilobytes even where every user has containers.
constexpr std::size_t subordinateFileSizeCap = 4u * 1024u * 1024u;

struct Pending {
    MonotonicTime began{};
    uid_t user = 0;
    bool ended = false;                  // guarded by the state's mutex
    std::atomic<bool> endedSeen{false};  // the same, for a look without the lock
    std::any result;
};

struct Range {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    uid_t owner = 0;
};

std::vector<Range> rangesOf(std::string_view text) {
    std::vector<Range> ranges;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        const std::size_t firstColon = line.find(':');
        const std::size_t secondColon = line.find(':', firstColon == std::string_view::npos ? 0 : firstColon + 1);
        if (line.empty() || line.front() == '#' || firstColon == 0 || secondColon == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, firstColon);
        const auto first = parseInteger<std::uint64_t>(line.substr(firstColon + 1, secondColon - firstColon - 1));
        const auto count = parseInteger<std::uint64_t>(line.substr(secondColon + 1));
        if (!first || !count) continue;
        std::optional<uid_t> owner = parseInteger<uid_t>(name);
        if (!owner) owner = userIDOfAccount(std::string(name));
        if (owner) ranges.push_back(Range{*first, *count, *owner});
    }
    return ranges;
}

}  // namespace

struct BudgetedReads::State {
    std::mutex mutex;
    std::condition_variable ended;
    std::unordered_map<std::string, std::shared_ptr<Pending>> underWay;  // guarded by mutex
    std::unordered_map<uid_t, std::size_t> underWayByUser;               // guarded by mutex
};

// The ranges of the file, read again when its identity changes.
struct BudgetedReads::SubordinateRanges {
    std::mutex mutex;
    std::optional<FileIdentity> identity;  // guarded by mutex
    std::vector<Range> ranges;             // guarded by mutex

    static bool trusted(const struct stat& status) {
        return S_ISREG(status.st_mode) && status.st_uid == 0 && (status.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    }

    uid_t ownerOf(const std::filesystem::path& path, uid_t user) {
        struct stat status {};
        std::lock_guard guard(mutex);
        if (::lstat(path.c_str(), &status) != 0 || !trusted(status)) {
            identity.reset();
            ranges.clear();
        } else if (identity != fileIdentityOf(status)) {
            read(path);
        }
        for (const Range& range : ranges) {
            if (user >= range.first && user - range.first < range.count) return range.owner;
        }
        return user;
    }

    // Under the mutex.
    void read(const std::filesystem::path& path) {
        identity.reset();
        ranges.clear();
        const int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (descriptor < 0) return;
        struct stat status {};
        std::string text;
        if (::fstat(descriptor, &status) == 0 && trusted(status) &&
            static_cast<std::uint64_t>(status.st_size) <= subordinateFileSizeCap) {
            text.resize(static_cast<std::size_t>(status.st_size));
            const ssize_t length = ::read(descriptor, text.data(), text.size());
            if (length == status.st_size) {
                identity = fileIdentityOf(status);
                ranges = rangesOf(text);
            }
        }
        ::close(descriptor);
    }
};

BudgetedReads::BudgetedReads(Options options)
    : options_(std::move(options)),
      state_(std::make_shared<State>()),
      subordinates_(std::make_unique<SubordinateRanges>()) {}

BudgetedReads::~BudgetedReads() = default;

BudgetedReads& BudgetedReads::shared() {
    static BudgetedReads* const reads = [] {
        Options options;
        // Room for the reads of more than one provider, since one made again (the filter disabled and
        // enabled) may find the reads of the one before it still hanging.
        options.readers = new LocalCpuWorkerThreads({4 * Options{}.readLimit});
        options.desktopUser = [] { return LinuxConsoleUser::shared().userID(); };
        return new BudgetedReads(std::move(options));
    }();
    return *reads;
}

uid_t BudgetedReads::chargedUser(uid_t user) const { return subordinates_->ownerOf(options_.subordinateUserIDs, user); }

BudgetedReads::Outcome BudgetedReads::read(const std::string& key, uid_t user, Clock& clock, MonotonicTime deadline,
                                           Duration longestWait, Read read) {
    if (options_.readers == nullptr) return Outcome{read(), true};

    const uid_t charged = chargedUser(user);
    std::optional<uid_t> desktopUser = options_.desktopUser ? options_.desktopUser() : std::nullopt;
    if (desktopUser == 0u) desktopUser.reset();
    std::shared_ptr<Pending> pending;
    bool startsHere = false;
    {
        std::lock_guard guard(state_->mutex);
        if (const auto found = state_->underWay.find(key); found != state_->underWay.end()) {
            pending = found->second;
        } else {
            // Begun past the deadline, a read would have nobody to wait for it.
            if (clock.monotonicNow() >= deadline) return Outcome{{}, false};
            const auto readsOf = [&](uid_t of) {
                const auto reads = state_->underWayByUser.find(of);
                return reads == state_->underWayByUser.end() ? std::size_t{0} : reads->second;
            };
            // The readers root and the desktop user have not taken of those kept for them, but for
            // the reader's own.
            std::size_t kept = 0;
            for (const std::optional<uid_t> reserved : {std::optional<uid_t>(0), desktopUser}) {
                if (reserved && *reserved != charged)
                    kept += options_.reservedReads - std::min(options_.reservedReads, readsOf(*reserved));
            }
            if (state_->underWay.size() + kept >= options_.readLimit || readsOf(charged) >= options_.readLimitPerUser)
                return Outcome{{}, false};
            ++state_->underWayByUser[charged];
            pending = std::make_shared<Pending>();
            pending->began = clock.monotonicNow();
            pending->user = charged;
            state_->underWay.emplace(key, pending);
            startsHere = true;
        }
    }
    if (startsHere) {
        // What nobody took is freed by the reader, once it has let go of the lock.
        options_.readers->run([state = state_, pending, key, read = std::move(read)] {
            std::any result;
            try {
                result = read();
            } catch (...) {
                // A read that fails finds nothing; it still ends, so that its key can be read again.
            }
            std::lock_guard guard(state->mutex);
            pending->result = std::move(result);
            pending->ended = true;
            pending->endedSeen.store(true, std::memory_order_release);
            state->underWay.erase(key);
            if (const auto reads = state->underWayByUser.find(pending->user);
                reads != state->underWayByUser.end() && --reads->second == 0) {
                state->underWayByUser.erase(reads);
            }
            state->ended.notify_all();
        });
    }

    const MonotonicTime until = std::min(deadline, pending->began + longestWait);
    // Real time, not the clock's: waiting awake only spares the read's end a wake-up, and decides
    // nothing.
    const auto awakeUntil = std::chrono::steady_clock::now() + awakeWait;
    while (!pending->endedSeen.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < awakeUntil &&
           clock.monotonicNow() < until) {
        std::this_thread::yield();
    }

    std::unique_lock lock(state_->mutex);
    while (!pending->ended && clock.monotonicNow() < until) clock.waitUntil(state_->ended, lock, until);
    if (!pending->ended) return Outcome{{}, false};
    return Outcome{pending->result, true};
}

}  // namespace corvagate::platform

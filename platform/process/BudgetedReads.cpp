#include "platform/process/BudgetedReads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/ConsoleUser.hpp"
#include "platform/process/ReaderShares.hpp"

namespace corvagate::platform {

namespace {

// How long a caller waits for a read awake before it sleeps: a read of an ordinary process takes a
// few hundred microseconds, and a caller that sleeps is woken on another CPU, which in a virtual
// machine costs about as much again. Yielding keeps its CPU for the reader (LocalCpuWorkerThreads).
constexpr auto awakeWait = std::chrono::milliseconds(1);

struct Pending {
    MonotonicTime began{};
    uid_t user = 0;
    bool ended = false;                  // guarded by the state's mutex
    std::atomic<bool> endedSeen{false};  // the same, for a look without the lock
    std::any result;
};

}  // namespace

struct BudgetedReads::State {
    State(ReaderShares::Limits readLimits, ReaderShares::Limits waitLimits) : shares(readLimits), waits(waitLimits) {}

    std::mutex mutex;
    std::condition_variable ended;
    std::unordered_map<std::string, std::shared_ptr<Pending>> underWay;  // guarded by mutex
    ReaderShares shares;                                                 // guarded by mutex
    ReaderShares waits;                                                  // guarded by mutex
    std::vector<std::function<void()>> roomWaiters;                      // guarded by mutex

    // Called with the lock held, once room was made; the waiters run after it is let go.
    std::vector<std::function<void()>> takeRoomWaiters() { return std::exchange(roomWaiters, {}); }
};

namespace {

void wakeAll(std::vector<std::function<void()>> waiters) {
    for (auto& wake : waiters) {
        try {
            wake();
        } catch (...) {
            // A waiter that fails wakes no one else's less.
        }
    }
}

}  // namespace

BudgetedReads::BudgetedReads(Options options)
    : options_(std::move(options)),
      state_(std::make_shared<State>(
          ReaderShares::Limits{options_.readLimit, options_.readLimitPerUser, options_.reservedReads},
          ReaderShares::Limits{options_.waitLimit, options_.waitLimitPerUser, options_.reservedWaits})),
      subordinates_(std::make_unique<SubordinateUserIDs>(options_.subordinateUserIDs)) {}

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

uid_t BudgetedReads::chargedUser(uid_t user) const { return subordinates_->ownerOf(user); }

void BudgetedReads::whenRoom(std::function<void()> wake) {
    {
        std::lock_guard guard(state_->mutex);
        if (state_->shares.underWay() > 0 || state_->waits.underWay() > 0) {
            state_->roomWaiters.push_back(std::move(wake));
            return;
        }
    }
    wake();
}

BudgetedReads::Outcome BudgetedReads::read(const std::string& key, uid_t user, Clock& clock, MonotonicTime deadline,
                                           Duration longestWait, Read read) {
    if (options_.readers == nullptr) return Outcome{read(), true};

    const uid_t charged = chargedUser(user);
    const std::optional<uid_t> desktopUser = options_.desktopUser ? options_.desktopUser() : std::nullopt;
    std::shared_ptr<Pending> pending;
    bool startsHere = false;
    {
        std::lock_guard guard(state_->mutex);
        if (!state_->waits.take(charged, desktopUser)) return Outcome{{}, false, true};
        if (const auto found = state_->underWay.find(key); found != state_->underWay.end()) {
            pending = found->second;
        } else {
            // Begun past the deadline, a read would have nobody to wait for it.
            if (clock.monotonicNow() >= deadline || !state_->shares.take(charged, desktopUser)) {
                state_->waits.release(charged);
                return Outcome{{}, false, true};
            }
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
            std::vector<std::function<void()>> waiters;
            {
                std::lock_guard guard(state->mutex);
                pending->result = std::move(result);
                pending->ended = true;
                pending->endedSeen.store(true, std::memory_order_release);
                state->underWay.erase(key);
                state->shares.release(pending->user);
                state->ended.notify_all();
                waiters = state->takeRoomWaiters();
            }
            wakeAll(std::move(waiters));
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
    state_->waits.release(charged);
    std::vector<std::function<void()>> waiters = state_->takeRoomWaiters();
    Outcome outcome = pending->ended ? Outcome{pending->result, true} : Outcome{{}, false};
    lock.unlock();
    wakeAll(std::move(waiters));
    return outcome;
}

}  // namespace corvagate::platform

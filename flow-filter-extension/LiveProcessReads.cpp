#include "flow-filter-extension/LiveProcessReads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "platform/process/ProcessAuditToken.hpp"

namespace corvagate {

namespace {

// How long a flow waits for a read awake before it sleeps: a read of an ordinary process takes a
// few hundred microseconds, and a flow that sleeps is woken on another CPU, which in a virtual
// machine costs about as much again. Yielding keeps its CPU for the reader (LocalCpuWorkerThreads).
constexpr auto awakeWait = std::chrono::milliseconds(1);

// Whose budget a read of the token's process takes: the login's, where the process has one, which
// no process of it can change and which the processes of other uids a login runs (subordinate uids,
// setuid programs) keep; else its effective user's.
std::uint32_t budgetUserOf(const AuditToken& token) {
    const auto parts = platform::ProcessAuditToken::fromBytes(token);
    if (!parts) return 0;
    return parts->auditUserID != platform::ProcessAuditToken::unsetAuditID ? parts->auditUserID
                                                                           : parts->effectiveUserID;
}

struct Pending {
    platform::MonotonicTime began{};
    std::uint32_t user = 0;
    bool ended = false;                  // guarded by the state's mutex
    std::atomic<bool> endedSeen{false};  // the same, for a look without the lock
    LiveProcessReads::Node node;
};

}  // namespace

struct LiveProcessReads::State {
    std::mutex mutex;
    std::condition_variable ended;
    // By the token's bytes.
    std::unordered_map<std::string, std::shared_ptr<Pending>> underWay;  // guarded by mutex
    std::unordered_map<std::uint32_t, std::size_t> underWayByUser;       // guarded by mutex
};

LiveProcessReads::LiveProcessReads(Options options, platform::Clock& clock)
    : options_(options), clock_(clock), state_(std::make_shared<State>()) {}

LiveProcessReads::~LiveProcessReads() = default;

LiveProcessReads::Outcome LiveProcessReads::read(const AuditToken& token, platform::MonotonicTime deadline,
                                                 platform::Duration longestWait, Read read,
                                                 std::optional<std::uint64_t> execGeneration) {
    if (options_.readers == nullptr) return Outcome{read(), true};

    const std::uint32_t user = budgetUserOf(token);
    // Tagged first, so that no token, whatever its length, names another read.
    std::string key(1, execGeneration ? 'g' : 'p');
    if (execGeneration) key.append(reinterpret_cast<const char*>(&*execGeneration), sizeof *execGeneration);
    key.append(token.begin(), token.end());
    std::shared_ptr<Pending> pending;
    bool startsHere = false;
    {
        std::lock_guard guard(state_->mutex);
        if (const auto found = state_->underWay.find(key); found != state_->underWay.end()) {
            pending = found->second;
        } else {
            // Begun past the deadline, a read would have nobody to wait for it.
            if (clock_.monotonicNow() >= deadline) return Outcome{std::nullopt, false};
            std::size_t& userReads = state_->underWayByUser[user];
            if (state_->underWay.size() >= options_.readLimit || userReads >= options_.readLimitPerUser) {
                if (userReads == 0) state_->underWayByUser.erase(user);
                return Outcome{std::nullopt, false};
            }
            ++userReads;
            pending = std::make_shared<Pending>();
            pending->began = clock_.monotonicNow();
            pending->user = user;
            state_->underWay.emplace(key, pending);
            startsHere = true;
        }
    }
    if (startsHere) {
        // What nobody took is freed by the reader, once it has let go of the lock.
        options_.readers->run([state = state_, pending, key = std::move(key), read = std::move(read)] {
            Node node;
            try {
                node = read();
            } catch (...) {
                // A read that fails finds nothing; it still ends, so that its process can be read again.
            }
            std::lock_guard guard(state->mutex);
            pending->node = std::move(node);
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

    const platform::MonotonicTime until = std::min(deadline, pending->began + longestWait);
    // Real time, not the clock's: waiting awake only spares the read's end a wake-up, and decides
    // nothing.
    const auto awakeUntil = std::chrono::steady_clock::now() + awakeWait;
    while (!pending->endedSeen.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < awakeUntil &&
           clock_.monotonicNow() < until) {
        std::this_thread::yield();
    }

    std::unique_lock lock(state_->mutex);
    while (!pending->ended && clock_.monotonicNow() < until) clock_.waitUntil(state_->ended, lock, until);
    if (!pending->ended) return Outcome{std::nullopt, false};
    return Outcome{pending->node, true};
}

}  // namespace corvagate

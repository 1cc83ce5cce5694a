#pragma once

// The flows a host holds paused (NetworkFilter.hpp's pause verdict), each until its provider resumes
// it or its time is up; then it is ready, for a worker to hand to the provider again. A paused
// flow's packet waits in the kernel's queue meanwhile and takes a place there, and so does every
// further packet that waits beside a flow being decided (takePlace): so that one user's packets
// cannot fill the queue ahead of root's and the desktop user's, another user may have at most
// `perUser` places, and all other users together `otherUsers`; root and the desktop user only
// `total`. A system account (below `firstOrdinaryUser`, but nobody), which works for root and the
// desktop user, has its own `perUser` places outside the other users' together, so that no
// ordinary users' flood takes its room. A flow resumed before it is held (its provider was quicker than its host) is
// ready as soon as it is held. Once closed (the host stops), every flow held is ready and none is held any more.
// Thread-safe.

#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "foundation/Uuid.hpp"
#include "platform/base/Clock.hpp"

namespace corvagate::platform {

// A place a packet waiting beside a flow takes (PausedFlows::takePlace): whose it is, and whether it
// counts among the other users'.
struct PausedFlowsPlace {
    uid_t user = 0;
    bool otherUsers = true;
};

template <typename Held>
class PausedFlows {
public:
    struct Limits {
        std::size_t total = 4096;
        std::size_t perUser = 256;
        std::size_t otherUsers = 1024;
        uid_t firstOrdinaryUser = 1000;
    };

    // `ready` is told, outside the lock, whenever a flow became ready.
    PausedFlows(Limits limits, Clock& clock, std::function<std::optional<uid_t>()> desktopUser,
                std::function<void()> ready)
        : limits_(limits), clock_(clock), desktopUser_(std::move(desktopUser)), ready_(std::move(ready)) {}

    // Holds `held` (moved from only then) for `user` until it is resumed or `until` passes; false when
    // it cannot be held: closed, or past its user's room.
    bool hold(const Uuid& flow, uid_t user, Held& held, MonotonicTime until) {
        const std::optional<uid_t> desktop = desktopUser_ ? desktopUser_() : std::nullopt;
        bool readyNow = false;
        {
            std::lock_guard guard(mutex_);
            if (closed_ || !hasRoom(user, desktop) || held_.count(flow) != 0) return false;
            const bool among = amongOtherUsers(user, desktop);
            const auto entry = held_.emplace(flow, Entry{std::move(held), user, until, among}).first;
            ++heldBy_[user];
            if (among) ++otherUsersHeld_;
            if (resumedEarly_.erase(flow) != 0) {
                makeReady(entry);
                readyNow = true;
            }
        }
        if (readyNow) {
            ready_();
        } else {
            timerChanged_.notify_all();
        }
        return true;
    }

    using Place = PausedFlowsPlace;
    // Takes a place for a packet of `user` that waits beside a flow being decided, while the user has
    // room; givePlace gives it back once the packet is answered. Who the desktop user is, is asked
    // only once the user's room or the other users' is taken: until then the place counts among the
    // other users' whoever's it is.
    std::optional<Place> takePlace(uid_t user) {
        {
            std::lock_guard guard(mutex_);
            if (taken() >= limits_.total) return std::nullopt;
            if (ownTaken(user) < limits_.perUser && otherUsersHeld_ + otherUsersPlaces_ < limits_.otherUsers)
                return take(Place{user, !isSystemAccount(user)});
        }
        const std::optional<uid_t> desktop = desktopUser_ ? desktopUser_() : std::nullopt;
        std::lock_guard guard(mutex_);
        if (!hasRoom(user, desktop)) return std::nullopt;
        return take(Place{user, amongOtherUsers(user, desktop)});
    }
    void givePlace(const Place& place) {
        std::lock_guard guard(mutex_);
        --places_;
        if (place.otherUsers) --otherUsersPlaces_;
        if (const auto by = placesBy_.find(place.user); by != placesBy_.end() && --by->second == 0) placesBy_.erase(by);
    }

    // Whether one more flow of the user `user` gives could be held now. While fewer flows are held
    // than any one user may have, neither that user nor the desktop user is asked for.
    bool canHold(const std::function<uid_t()>& user) const {
        {
            std::lock_guard guard(mutex_);
            if (closed_) return false;
            if (taken() < std::min(limits_.perUser, limits_.otherUsers)) return true;
        }
        return canHold(user());
    }
    bool canHold(uid_t user) const {
        const std::optional<uid_t> desktop = desktopUser_ ? desktopUser_() : std::nullopt;
        std::lock_guard guard(mutex_);
        return !closed_ && hasRoom(user, desktop);
    }

    // Makes the flow ready, or keeps that it was resumed until it is held (at most the last
    // `total` of those).
    void resume(const Uuid& flow) {
        {
            std::lock_guard guard(mutex_);
            const auto found = held_.find(flow);
            if (found == held_.end()) {
                if (resumedEarly_.insert(flow).second) resumedEarlyOrder_.push_back(flow);
                while (resumedEarlyOrder_.size() > limits_.total) {
                    resumedEarly_.erase(resumedEarlyOrder_.front());
                    resumedEarlyOrder_.pop_front();
                }
                return;
            }
            makeReady(found);
        }
        ready_();
    }

    // The next ready flow, if one is.
    std::optional<Held> takeReady() {
        std::lock_guard guard(mutex_);
        if (readyFlows_.empty()) return std::nullopt;
        Held next = std::move(readyFlows_.front());
        readyFlows_.pop_front();
        return next;
    }

    bool hasReady() const {
        std::lock_guard guard(mutex_);
        return !readyFlows_.empty();
    }

    // Every flow held becomes ready, and none is held until open() again.
    void close() {
        {
            std::lock_guard guard(mutex_);
            closed_ = true;
            while (!held_.empty()) makeReady(held_.begin());
        }
        timerChanged_.notify_all();
        ready_();
    }
    void open() {
        std::lock_guard guard(mutex_);
        closed_ = false;
    }

    // For the thread that makes flows ready once their time is up: runs until `stop` is set and
    // wakeTimer() called.
    void runTimer(const std::atomic<bool>& stop) {
        std::unique_lock lock(mutex_);
        while (!stop.load()) {
            const MonotonicTime now = clock_.monotonicNow();
            std::optional<MonotonicTime> next;
            bool madeReady = false;
            for (auto entry = held_.begin(); entry != held_.end();) {
                if (entry->second.until <= now) {
                    makeReady(entry++);
                    madeReady = true;
                } else {
                    next = next ? std::min(*next, entry->second.until) : entry->second.until;
                    ++entry;
                }
            }
            if (madeReady) {
                lock.unlock();
                ready_();
                lock.lock();
                continue;
            }
            if (next) {
                clock_.waitUntil(timerChanged_, lock, *next);
            } else {
                timerChanged_.wait(lock);
            }
        }
    }
    void wakeTimer() {
        { std::lock_guard guard(mutex_); }
        timerChanged_.notify_all();
    }

private:
    struct Entry {
        Held held;
        uid_t user;
        MonotonicTime until;
        bool amongOtherUsers;  // counted in the other users' room together
    };
    using HeldMap = std::unordered_map<Uuid, Entry>;

    static bool isKept(uid_t user, std::optional<uid_t> desktop) { return user == 0 || desktop == user; }
    bool isSystemAccount(uid_t user) const {
        constexpr uid_t nobody = 65534;
        return user != 0 && user < limits_.firstOrdinaryUser && user != nobody;
    }
    bool amongOtherUsers(uid_t user, std::optional<uid_t> desktop) const {
        return !isKept(user, desktop) && !isSystemAccount(user);
    }

    // Places taken: by the held flows and by the packets waiting beside flows.
    std::size_t taken() const { return held_.size() + places_; }

    // The user's held flows and places.
    std::size_t ownTaken(uid_t user) const {
        std::size_t own = 0;
        for (const auto* by : {&heldBy_, &placesBy_}) {
            if (const auto found = by->find(user); found != by->end()) own += found->second;
        }
        return own;
    }

    bool hasRoom(uid_t user, std::optional<uid_t> desktop) const {
        if (taken() >= limits_.total) return false;
        if (isKept(user, desktop)) return true;
        if (ownTaken(user) >= limits_.perUser) return false;
        return isSystemAccount(user) || otherUsersHeld_ + otherUsersPlaces_ < limits_.otherUsers;
    }

    Place take(const Place& place) {
        ++places_;
        ++placesBy_[place.user];
        if (place.otherUsers) ++otherUsersPlaces_;
        return place;
    }

    void makeReady(typename HeldMap::iterator entry) {
        if (const auto by = heldBy_.find(entry->second.user); by != heldBy_.end() && --by->second == 0)
            heldBy_.erase(by);
        if (entry->second.amongOtherUsers) --otherUsersHeld_;
        readyFlows_.push_back(std::move(entry->second.held));
        held_.erase(entry);
    }

    Limits limits_;
    Clock& clock_;
    std::function<std::optional<uid_t>()> desktopUser_;
    std::function<void()> ready_;
    mutable std::mutex mutex_;
    std::condition_variable timerChanged_;
    HeldMap held_;
    std::unordered_map<uid_t, std::size_t> heldBy_;
    std::size_t otherUsersHeld_ = 0;
    std::size_t places_ = 0;
    std::unordered_map<uid_t, std::size_t> placesBy_;
    std::size_t otherUsersPlaces_ = 0;
    std::deque<Held> readyFlows_;
    std::unordered_set<Uuid> resumedEarly_;
    std::deque<Uuid> resumedEarlyOrder_;  // may name flows held since, which is harmless
    bool closed_ = false;
};

}  // namespace corvagate::platform

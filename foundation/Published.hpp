#pragma once

// A value that tells its observers when it changes. Observers are called synchronously, after the
// new value is stored, in the order they subscribed, with the value as it then is; they may read
// the owner, subscribe, end subscriptions (their own included) or change the value again; such a
// change notifies everyone at once, and the rest of the interrupted round sees the newer value.
// A subscription lasts as long as its token.
// Not thread-safe: the value, its observers and its tokens belong to the owner's one sequence.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace corvagate {

// Ends its subscription when destroyed, reset or overwritten. Outliving the published value is fine.
class [[nodiscard]] SubscriptionToken {
public:
    SubscriptionToken() = default;
    explicit SubscriptionToken(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
    SubscriptionToken(SubscriptionToken&& other) noexcept : cancel_(std::exchange(other.cancel_, nullptr)) {}
    SubscriptionToken& operator=(SubscriptionToken&& other) noexcept {
        if (this != &other) {
            reset();
            cancel_ = std::exchange(other.cancel_, nullptr);
        }
        return *this;
    }
    SubscriptionToken(const SubscriptionToken&) = delete;
    SubscriptionToken& operator=(const SubscriptionToken&) = delete;
    ~SubscriptionToken() { reset(); }

    void reset() {
        if (auto cancel = std::exchange(cancel_, nullptr)) cancel();
    }
    bool isActive() const noexcept { return static_cast<bool>(cancel_); }

private:
    std::function<void()> cancel_;
};

template <class T>
class Published {
public:
    using Observer = std::function<void(const T&)>;

    Published() = default;
    explicit Published(T initial) : value_(std::move(initial)) {}
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;

    const T& value() const noexcept { return value_; }

    // Stores the value, then notifies: every assignment does, also of an equal value.
    void set(T newValue) {
        value_ = std::move(newValue);
        notify();
    }

    // Changes the value in place, then notifies.
    template <class Change>
    void modify(Change&& change) {
        std::forward<Change>(change)(value_);
        notify();
    }

    // The observer is not called with the current value, only on later changes.
    SubscriptionToken subscribe(Observer observer) const {
        const std::uint64_t id = observers_->nextID++;
        observers_->entries.push_back({id, std::make_shared<Observer>(std::move(observer))});
        std::weak_ptr<Observers> weak = observers_;
        return SubscriptionToken([weak, id] {
            if (auto observers = weak.lock())
                std::erase_if(observers->entries, [id](const auto& e) { return e.id == id; });
        });
    }

    std::size_t subscriberCount() const noexcept { return observers_->entries.size(); }

private:
    struct Entry {
        std::uint64_t id;
        std::shared_ptr<Observer> observer;
    };
    struct Observers {
        std::vector<Entry> entries;
        std::uint64_t nextID = 0;
    };

    void notify() {
        // A snapshot, so that observers may change the list; one that was unsubscribed during this
        // round is skipped, one that subscribed during it waits for the next change.
        const std::vector<Entry> round = observers_->entries;
        for (const Entry& entry : round) {
            const auto& current = observers_->entries;
            const bool stillSubscribed =
                std::any_of(current.begin(), current.end(), [&](const Entry& e) { return e.id == entry.id; });
            if (stillSubscribed) (*entry.observer)(value_);
        }
    }

    T value_{};
    std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
};

}  // namespace corvagate

#pragma once

// A cache bounded by its number of entries and by their total weight (what its owner counts an
// entry as: bytes held, for one), which lets go of the least recently used entry first, one at a
// time, so that entries in use survive any number of others passing through. Not thread-safe: its
// owner locks around it. What it lets go of is handed back, so that the owner can free it after
// letting go of its lock.

#include <cstddef>
#include <functional>
#include <list>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvagate {

template <class Key, class Value, class Hash = std::hash<Key>>
class LeastRecentlyUsedCache {
public:
    LeastRecentlyUsedCache(std::size_t entryLimit, std::size_t weightLimit)
        : entryLimit_(entryLimit), weightLimit_(weightLimit) {}

    // The value kept for the key, which is now the most recently used; nothing when none is.
    std::optional<Value> find(const Key& key) {
        const auto found = index_.find(key);
        if (found == index_.end()) return std::nullopt;
        entries_.splice(entries_.begin(), entries_, found->second);
        return found->second->value;
    }

    // Keeps the value for the key, in place of what was kept for it, as the most recently used, then
    // lets go of the least recently used entries until both limits hold. A value heavier than the
    // whole weight limit is not kept (and nothing else goes for it). Returns what was let go.
    std::vector<Value> keep(const Key& key, Value value, std::size_t weight) {
        std::vector<Value> gone;
        if (const auto found = index_.find(key); found != index_.end()) {
            weight_ -= found->second->weight;
            gone.push_back(std::move(found->second->value));
            entries_.erase(found->second);
            index_.erase(found);
        }
        if (weight > weightLimit_ || entryLimit_ == 0) {
            gone.push_back(std::move(value));
            return gone;
        }
        entries_.push_front(Entry{key, std::move(value), weight});
        index_.emplace(key, entries_.begin());
        weight_ += weight;
        while (entries_.size() > entryLimit_ || weight_ > weightLimit_) {
            Entry& last = entries_.back();
            weight_ -= last.weight;
            gone.push_back(std::move(last.value));
            index_.erase(last.key);
            entries_.pop_back();
        }
        return gone;
    }

    std::size_t size() const noexcept { return entries_.size(); }
    std::size_t weight() const noexcept { return weight_; }

private:
    struct Entry {
        Key key;
        Value value;
        std::size_t weight;
    };

    std::size_t entryLimit_;
    std::size_t weightLimit_;
    std::size_t weight_ = 0;
    std::list<Entry> entries_;  // most recently used first
    std::unordered_map<Key, typename std::list<Entry>::iterator, Hash> index_;
};

}  // namespace corvagate

/*
 * Keeps process images in a hash map whose size is bounded by a ring of keys. Lookup and insertion
 * lock the mutex separately, so two threads may both miss and both read the image; the insertion
 * then gives both the one that was kept first.
 */
#include "flow-filter-extension/ProcessImageCache.hpp"

#include <algorithm>

#include "foundation/Hashing.hpp"

namespace corvagate {

// At least 1: the replacement step indexes order_ and takes a remainder by capacity_.
ProcessImageCache::ProcessImageCache(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
    images_.reserve(capacity_);
    order_.reserve(capacity_);
}

std::size_t ProcessImageCache::KeyHash::operator()(const Key& key) const noexcept {
    Hasher hasher;
    hasher.combineRaw(key.pid);
    hasher.combineRaw(key.pidVersion);
    hasher.combineRaw(static_cast<std::size_t>(key.execGeneration));
    return hasher.value();
}

ProcessImageCache::Image ProcessImageCache::find(const Key& key) {
    std::lock_guard guard(mutex_);
    const auto found = images_.find(key);
    return found == images_.end() ? nullptr : found->second;
}

ProcessImageCache::Image ProcessImageCache::keep(const Key& key, Image image) {
    std::lock_guard guard(mutex_);
    const auto [at, added] = images_.try_emplace(key, std::move(image));
    if (!added) return at->second;
    if (order_.size() < capacity_) {
        order_.push_back(key);
    } else {
        // With capacity 3 and A, B, C held, D erases A, takes slot 0 and leaves B next to go.
        // Erasing another key leaves the iterator `at` valid.
        images_.erase(order_[oldest_]);
        order_[oldest_] = key;
        oldest_ = (oldest_ + 1) % capacity_;
    }
    return at->second;
}

}  // namespace corvagate

#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <utility>
#include <vector>

namespace corvagate {

// The newest elements of a stream, at most `capacity` of them, oldest first. No lock: the owner
// serialises access.
template <class T>
class CorvaGateRingBuffer {
public:
    // A capacity below 1 is raised to 1; of `elements` only the last `capacity` are kept.
    explicit CorvaGateRingBuffer(std::ptrdiff_t capacity, std::vector<T> elements = {})
        : capacity_(std::max<std::ptrdiff_t>(capacity, 1)) {
        const std::ptrdiff_t size = static_cast<std::ptrdiff_t>(elements.size());
        const std::ptrdiff_t skipped = size > capacity_ ? size - capacity_ : 0;
        storage_.assign(std::make_move_iterator(elements.begin() + skipped), std::make_move_iterator(elements.end()));
    }

    std::ptrdiff_t capacity() const noexcept { return capacity_; }
    std::ptrdiff_t count() const noexcept { return static_cast<std::ptrdiff_t>(storage_.size()); }
    std::vector<T> elements() const { return std::vector<T>(storage_.begin(), storage_.end()); }
    // The kept elements in place, oldest first, for a reader that needs no copy.
    auto begin() const noexcept { return storage_.cbegin(); }
    auto end() const noexcept { return storage_.cend(); }

    void append(T element) {
        storage_.push_back(std::move(element));
        while (count() > capacity_) storage_.pop_front();
    }

    friend bool operator==(const CorvaGateRingBuffer&, const CorvaGateRingBuffer&) = default;

private:
    std::ptrdiff_t capacity_;
    std::deque<T> storage_;
};

}  // namespace corvagate

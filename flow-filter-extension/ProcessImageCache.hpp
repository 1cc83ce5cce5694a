#pragma once

// The program image a process ran at an exec generation, read once: a flow whose process the
// kernel recorded (pid, start time, exec generation and executable file when it opened the flow,
// platform/netfilter/KernelFlowOrigins.hpp) is checked against a node's executable without reading
// /proc/<pid>/exe again. An exec raises the generation and a pid given again comes with a new start
// time, so either gives a key not seen before, and its image is read afresh; the caller keeps only
// an image read while the process still ran the recorded file. Bounded: past its capacity the
// oldest key goes. Thread-safe; the read runs outside the lock.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/process/ProcessTable.hpp"

namespace corvagate {

class ProcessImageCache {
public:
    struct Key {
        std::uint32_t pid = 0;
        std::uint32_t pidVersion = 0;  // the start time, as an audit token carries it
        std::uint64_t execGeneration = 0;

        friend bool operator==(const Key&, const Key&) = default;
    };
    // The path and the file read with it: a flow opened before an exec keeps both.
    using Image = std::shared_ptr<const platform::ProcessImage>;

    static constexpr std::size_t defaultCapacity = 1024;

    explicit ProcessImageCache(std::size_t capacity = defaultCapacity);
    ProcessImageCache(const ProcessImageCache&) = delete;
    ProcessImageCache& operator=(const ProcessImageCache&) = delete;

    // The image kept for `key`; else what `read()` (an std::optional<platform::ProcessImage>) gives,
    // kept when it gives one. Nothing read (the process is gone, or its pid names another one now) is
    // not kept.
    template <class Read>
    Image imageOf(const Key& key, Read&& read) {
        if (Image kept = find(key)) return kept;
        std::optional<platform::ProcessImage> image = std::forward<Read>(read)();
        if (!image) return nullptr;
        return keep(key, std::make_shared<const platform::ProcessImage>(std::move(*image)));
    }

private:
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept;
    };

    Image find(const Key& key);
    // The image now kept for `key`: `image`, or one another thread kept first.
    Image keep(const Key& key, Image image);

    const std::size_t capacity_;
    std::mutex mutex_;
    std::unordered_map<Key, Image, KeyHash> images_;  // guarded by mutex_
    // The keys in the order they came; once full, order_[oldest_] is the next to go.
    std::vector<Key> order_;  // guarded by mutex_
    std::size_t oldest_ = 0;  // guarded by mutex_
};

}  // namespace corvagate

#pragma once

// Bytes in pages mapped for them alone, outside the allocator's heaps: for a buffer kept for the
// life of the process and reused. From the heap, such a buffer may land above memory that is freed
// later and keep the heap from giving that memory back; mapped on its own it holds only itself.

#include <cstddef>
#include <string_view>

namespace corvagate::platform {

class MappedBuffer {
public:
    MappedBuffer() = default;
    MappedBuffer(const MappedBuffer&) = delete;
    MappedBuffer& operator=(const MappedBuffer&) = delete;
    ~MappedBuffer();

    char* data() noexcept { return data_; }
    const char* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t capacity() const noexcept { return capacity_; }
    std::string_view view() const noexcept { return {data_, size_}; }

    // Room for `capacity` bytes, keeping what is held; a larger mapping is made only when needed (at
    // least twice the last). Throws std::bad_alloc when no mapping can be made.
    void reserve(std::size_t capacity);
    // `size` bytes held: new ones are zero the first time the memory is used, else what they were.
    void resize(std::size_t size);
    void append(std::string_view bytes);
    void clear() noexcept { size_ = 0; }
    // Gives the mapping back.
    void release() noexcept;

private:
    char* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t capacity_ = 0;
};

}  // namespace corvagate::platform

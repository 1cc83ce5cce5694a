/*
 * Grows an anonymous private mapping by making a larger one, copying the held bytes and unmapping
 * the old one. Appending and resizing both get their room from reserve(), and clearing keeps the
 * mapping for reuse.
 */
#include "platform/base/MappedBuffer.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace corvagate::platform {

MappedBuffer::~MappedBuffer() { release(); }

void MappedBuffer::release() noexcept {
    if (data_ != nullptr) ::munmap(data_, capacity_);
    data_ = nullptr;
    size_ = 0;
    capacity_ = 0;
}

void MappedBuffer::reserve(std::size_t capacity) {
    if (capacity <= capacity_) return;
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    std::size_t length = std::max(capacity, capacity_ * 2);
    // Rounds up to whole pages: with 4096-byte pages and a capacity of 4096, asking for 10000
    // gives 12288.
    length = (length + page - 1) / page * page;
    void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // Thrown before any member changes, so the old contents stay intact.
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    auto* bytes = static_cast<char*>(mapped);
    if (size_ > 0) std::memcpy(bytes, data_, size_);
    // release() zeroes size_, so it is saved first.
    const std::size_t size = size_;
    release();
    data_ = bytes;
    size_ = size;
    capacity_ = length;
}

void MappedBuffer::resize(std::size_t size) {
    reserve(size);
    size_ = size;
}

void MappedBuffer::append(std::string_view bytes) {
    if (bytes.empty()) return;
    if (size_ + bytes.size() > capacity_) reserve(size_ + bytes.size());
    std::memcpy(data_ + size_, bytes.data(), bytes.size());
    size_ += bytes.size();
}

}  // namespace corvagate::platform

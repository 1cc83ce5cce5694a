#pragma once

// What the compiler's open-addressing tables (rule positions by id, interned keys) share: their
// size, and the mix whose low bits pick a slot.

#include <cstddef>
#include <cstdint>

namespace corvagate::detail {

// A power of two at least twice `keys`, so that probes stay short.
inline std::size_t openTableSizeFor(std::size_t keys) {
    std::size_t size = 16;
    while (size < keys * 2) size *= 2;
    return size;
}

// Folds the high bits of `x` into the low ones, which pick the slot.
inline std::uint64_t mixBits(std::uint64_t x) {
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 32;
    return x;
}

}  // namespace corvagate::detail

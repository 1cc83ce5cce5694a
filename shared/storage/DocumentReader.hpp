#pragma once

// A document read a piece at a time, for a decoder that needs no copy of it whole: a large document
// read into one buffer costs that buffer's memory for as long as it is kept, and fresh memory for
// every version when it is not.

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvagate {

class DocumentReader {
public:
    virtual ~DocumentReader() = default;

    // Up to `into.size()` bytes from `offset` on; fewer only where the document ends (0 there). A
    // failure to read is thrown.
    virtual std::size_t readAt(std::uint64_t offset, std::span<char> into) = 0;
    // The document's size as it was when it was opened: a hint, since the document ends where readAt
    // finds its end.
    virtual std::uint64_t sizeHint() const = 0;
};

}  // namespace corvagate

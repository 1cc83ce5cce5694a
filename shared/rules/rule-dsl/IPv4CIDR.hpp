#pragma once

// IPv4 texts as rules and flows carry them: dotted quads ("10.0.0.1") and networks written as an
// address, "/" and a prefix length ("10.0.0.0/8"). The validator, the compiler's CIDR index and
// the engine's CIDR selector all read them here, so they cannot disagree about what a text means.
//
// Reading is lenient in the ways rule texts have always been read: empty pieces are dropped
// ("10..0.0.1" is 10.0.0.1, "10.0.0.0//8" is 10.0.0.0/8), leading zeros are decimal ("010" is 10),
// a piece may carry a leading "+", and "-0" reads as 0.

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvagate::IPv4CIDR {

// A network as written. The prefix length is kept as read, unchecked: only 0 to 32 can match.
struct Network {
    std::uint32_t address = 0;
    std::int64_t prefixLength = 0;

    // Prefix 0 contains every address; a prefix below 0 or above 32 contains none; otherwise the
    // highest prefix-length bits must agree (host bits of the network address play no part).
    bool contains(std::uint32_t host) const noexcept;
};

// Four pieces of 0 to 255 after splitting at "." and dropping empty pieces; a is the highest byte.
// IPv6 text and host names have no value.
std::optional<std::uint32_t> addressValue(std::string_view text) noexcept;

// Exactly two pieces after splitting at "/" and dropping empty ones: an IPv4 address and a decimal
// prefix length that fits a signed 64-bit integer. Nothing is trimmed.
std::optional<Network> parse(std::string_view text) noexcept;

// A valid network text: it parses and its prefix length lies in 0 to 32.
bool isValid(std::string_view text) noexcept;

// Whether the host text is an IPv4 address inside the network text. Anything unreadable is false.
bool contains(std::string_view network, std::string_view host) noexcept;

}  // namespace corvagate::IPv4CIDR

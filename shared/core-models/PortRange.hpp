#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "foundation/Json.hpp"

namespace corvagate {

// A closed range of ports. An inverted range is representable and contains no port.
struct PortRange {
    std::uint16_t lowerBound = 0;
    std::uint16_t upperBound = 0;

    bool contains(std::uint16_t port) const noexcept { return lowerBound <= port && port <= upperBound; }

    friend bool operator==(const PortRange&, const PortRange&) = default;
};

template <>
struct JsonCoder<PortRange> {
    static Json encode(const PortRange& value);
    static PortRange decode(const JsonIn& in);
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::PortRange> {
    std::size_t operator()(const corvagate::PortRange& value) const noexcept;
};

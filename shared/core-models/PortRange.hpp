#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <tuple>

#include "foundation/Fields.hpp"
#include "foundation/Json.hpp"

namespace corvagate {

// A closed range of ports. An inverted range is representable and contains no port.
struct PortRange {
    std::uint16_t lowerBound = 0;
    std::uint16_t upperBound = 0;

    bool contains(std::uint16_t port) const noexcept { return lowerBound <= port && port <= upperBound; }

    friend bool operator==(const PortRange&, const PortRange&) = default;

    static constexpr auto fields() {
        return std::tuple{field("lowerBound", &PortRange::lowerBound), field("upperBound", &PortRange::upperBound)};
    }
};

}  // namespace corvagate

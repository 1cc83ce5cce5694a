#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvagate {

// A 128-bit identifier. Ordering is that of the 16 bytes as one big-endian number, which is also
// the order of the canonical upper-case texts.
struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    // Random version-4 identifier from the system's random source.
    static Uuid random();
    // Canonical 8-4-4-4-12 hexadecimal text in either letter case; nothing else is accepted.
    static std::optional<Uuid> parse(std::string_view text);

    // Canonical upper-case 8-4-4-4-12 text.
    std::string string() const;

    friend bool operator==(const Uuid&, const Uuid&) = default;
    friend std::strong_ordering operator<=>(const Uuid&, const Uuid&) = default;
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::Uuid> {
    std::size_t operator()(const corvagate::Uuid& uuid) const noexcept;
};

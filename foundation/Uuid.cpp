/*
 * Makes, reads, writes and hashes 16-byte identifiers, held as bytes in the order their text shows
 * them. Either letter case parses to the same bytes and is written back in upper case. Parsing
 * takes version and variant bits as they come; random() sets them.
 */
#include "foundation/Uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace corvagate {
namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool isHyphenPosition(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

Uuid Uuid::random() {
    Uuid uuid;
    std::size_t filled = 0;
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop asks
    // for the rest until all 16 are there.
    while (filled < uuid.bytes.size()) {
        const ssize_t n = getrandom(uuid.bytes.data() + filled, uuid.bytes.size() - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            // No kernel random source: fall back to the standard library's, never to a fixed value.
            std::random_device device;
            for (auto& b : uuid.bytes) b = static_cast<std::uint8_t>(device());
            break;
        }
    }
    // Version 4 goes in the high half of byte 6 and the variant in the top two bits of byte 8:
    // 0xAB becomes 0x4B, 0xFF becomes 0xBF.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);
    return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    Uuid uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < text.size();) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // With 36 characters and the hyphens skipped, the last pair starts at 34, so text[i + 1]
        // stays in range.
        const int hi = hexValue(text[i]);
        const int lo = hexValue(text[i + 1]);
        if (hi < 0 || lo < 0 || isHyphenPosition(i + 1)) return std::nullopt;
        uuid.bytes[byte++] = static_cast<std::uint8_t>(hi * 16 + lo);
        i += 2;
    }
    return uuid;
}

std::string Uuid::string() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out(36, '-');
    std::size_t at = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The text starts as all hyphens, so stepping over one keeps it: byte 4 lands at 9 and 10,
        // leaving 8.
        if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
        out[at++] = digits[bytes[i] >> 4];
        out[at++] = digits[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace corvagate

std::size_t std::hash<corvagate::Uuid>::operator()(const corvagate::Uuid& uuid) const noexcept {
    std::uint64_t a;
    std::uint64_t b;
    std::memcpy(&a, uuid.bytes.data(), 8);
    std::memcpy(&b, uuid.bytes.data() + 8, 8);
    return static_cast<std::size_t>(a ^ (b * 0x9e3779b97f4a7c15ULL));
}

/*
 * Turns bytes into base64 text and back in groups of three bytes and four characters, each held in
 * a 24-bit value. Encoding indexes the alphabet directly, and decoding uses an inverse table built
 * from the same string at compile time, so the two directions agree. Decoding gives no partial
 * result: the first bad character or group ends it with nullopt.
 */
#include "foundation/Base64.hpp"

#include <array>

namespace corvagate {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The table covers every byte value, so any character can index it; -1 marks those outside the
// alphabet, "=" included.
constexpr std::array<int, 256> decodeTable() {
    std::array<int, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}

}  // namespace

void appendBase64(std::string& text, std::span<const std::uint8_t> bytes) {
    const std::size_t at = text.size();
    // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters. The pointer is taken after
    // this resize, which may move the storage.
    text.resize(at + (bytes.size() + 2) / 3 * 4);
    char* out = text.data() + at;
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
        *out++ = alphabet[(v >> 18) & 63];
        *out++ = alphabet[(v >> 12) & 63];
        *out++ = alphabet[(v >> 6) & 63];
        *out++ = alphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest == 0) return;
    // Missing bytes count as zero bits: the single byte 0x4D gives 0x4D0000, so 19 and 16, written
    // "TQ==".
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    *out++ = alphabet[(v >> 18) & 63];
    *out++ = alphabet[(v >> 12) & 63];
    *out++ = rest == 2 ? alphabet[(v >> 6) & 63] : '=';
    *out = '=';
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    std::string out;
    appendBase64(out, bytes);
    return out;
}

std::optional<Bytes> base64Decode(std::string_view text) {
    static constexpr auto table = decodeTable();
    if (text.size() % 4 != 0) return std::nullopt;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int padding = 0;
        // Only the last group can set padding; an "=" anywhere else finds -1 in the table and is
        // refused.
        if (last && text[i + 3] == '=') padding = text[i + 2] == '=' ? 2 : 1;
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < 4; ++k) {
            // A padded place still shifts in six zero bits, so the bytes sit where a full group
            // has them: "TQ==" gives 0x4D0000.
            if (k >= 4 - static_cast<std::size_t>(padding)) {
                v <<= 6;
                continue;
            }
            const int d = table[static_cast<unsigned char>(text[i + k])];
            if (d < 0) return std::nullopt;
            v = (v << 6) | static_cast<std::uint32_t>(d);
        }
        // Bits that the padding leaves unused must be zero, so every byte string has one text.
        if ((padding == 2 && (v & 0xFFFF) != 0) || (padding == 1 && (v & 0xFF) != 0)) return std::nullopt;
        out.push_back(static_cast<std::uint8_t>(v >> 16));
        if (padding < 2) out.push_back(static_cast<std::uint8_t>((v >> 8) & 0xFF));
        if (padding < 1) out.push_back(static_cast<std::uint8_t>(v & 0xFF));
    }
    return out;
}

}  // namespace corvagate

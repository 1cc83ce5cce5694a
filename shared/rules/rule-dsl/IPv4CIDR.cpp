/*
 * Turns IPv4 address and network texts into numbers and tests membership on them. One splitting
 * helper serves both readers: parse() cuts at "/" and hands the first piece to addressValue(),
 * which cuts at ".". Failures travel back as an empty optional, which the boolean functions turn
 * into false. The prefix length is range-checked by isValid() and Network::contains(), not by
 * parse().
 */
#include "rules/rule-dsl/IPv4CIDR.hpp"

#include <limits>  // NumberParsing.hpp uses numeric_limits without including it

#include "foundation/NumberParsing.hpp"

namespace corvagate::IPv4CIDR {
namespace {

// Calls `piece` for every non-empty piece between separators; stops early when it returns false.
// Returns the number of pieces seen, or nothing when more than `limit` were found.
template <class F>
std::optional<int> forEachPiece(std::string_view text, char separator, int limit, F&& piece) {
    int count = 0;
    std::size_t start = 0;
    // The bound includes text.size() so that an empty tail is still visited; `start` then moves
    // past the end and the loop stops. Empty text yields a count of 0.
    while (start <= text.size()) {
        std::size_t end = text.find(separator, start);
        if (end == std::string_view::npos) end = text.size();
        if (end > start) {
            // The limit is tested before the callback runs, so a callback may use its index in an
            // array of `limit` elements, as parse() does.
            if (++count > limit) return std::nullopt;
            if (!piece(count - 1, text.substr(start, end - start))) return std::nullopt;
        }
        start = end + 1;
    }
    return count;
}

}  // namespace

bool Network::contains(std::uint32_t host) const noexcept {
    if (prefixLength == 0) return true;
    if (prefixLength < 0 || prefixLength > 32) return false;
    // A 32-bit value must not be shifted by 32, so that prefix has its own mask. For /8 the shift
    // gives 0x00FFFFFF and the complement 0xFF000000.
    const std::uint32_t mask = prefixLength == 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefixLength);
    return ((host ^ address) & mask) == 0;
}

std::optional<std::uint32_t> addressValue(std::string_view text) noexcept {
    std::uint32_t value = 0;
    const auto count = forEachPiece(text, '.', 4, [&](int, std::string_view piece) {
        const auto byte = parseInteger<std::uint8_t>(piece);
        if (!byte) return false;
        value = (value << 8) | *byte;
        return true;
    });
    // The helper only rejects a fifth piece; too few, as in "10.0.1", are caught here.
    if (!count || *count != 4) return std::nullopt;
    return value;
}

std::optional<Network> parse(std::string_view text) noexcept {
    std::string_view pieces[2];
    const auto count = forEachPiece(text, '/', 2, [&](int index, std::string_view piece) {
        pieces[index] = piece;
        return true;
    });
    if (!count || *count != 2) return std::nullopt;
    const auto prefixLength = parseInteger<std::int64_t>(pieces[1]);
    if (!prefixLength) return std::nullopt;
    const auto address = addressValue(pieces[0]);
    if (!address) return std::nullopt;
    return Network{*address, *prefixLength};
}

bool isValid(std::string_view text) noexcept {
    const auto network = parse(text);
    return network && network->prefixLength >= 0 && network->prefixLength <= 32;
}

bool contains(std::string_view network, std::string_view host) noexcept {
    const auto parsed = parse(network);
    if (!parsed) return false;
    const auto address = addressValue(host);
    return address && parsed->contains(*address);
}

}  // namespace corvagate::IPv4CIDR

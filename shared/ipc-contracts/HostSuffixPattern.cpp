/*
 * Strips surrounding white space and "*." wildcards from a host pattern in one forward pass.
 */
#include "ipc-contracts/HostSuffixPattern.hpp"

#include "foundation/Text.hpp"

namespace corvagate {

std::string cleanedHostSuffixPattern(std::string_view pattern) {
    constexpr std::string_view wildcard = "*.";
    const std::string trimmed = trimWhitespaceAndNewlines(pattern);
    std::string out;
    out.reserve(trimmed.size());
    std::size_t start = 0;
    // Copies the text between wildcards: "*.a.*.b" appends nothing, then "a.", and the tail after
    // the loop adds "b".
    for (auto pos = trimmed.find(wildcard); pos != std::string::npos; pos = trimmed.find(wildcard, start)) {
        out.append(trimmed, start, pos - start);
        start = pos + wildcard.size();
    }
    out.append(trimmed, start);
    return out;
}

}  // namespace corvagate

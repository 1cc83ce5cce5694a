#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvagate {

using Bytes = std::vector<std::uint8_t>;

// Standard alphabet, "=" padding, no line breaks.
std::string base64Encode(std::span<const std::uint8_t> bytes);
void appendBase64(std::string& text, std::span<const std::uint8_t> bytes);
// Strict: length a multiple of 4, only the standard alphabet, padding only at the end, no white
// space, and unused bits of the last group zero.
std::optional<Bytes> base64Decode(std::string_view text);

}  // namespace corvagate

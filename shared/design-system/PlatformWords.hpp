#pragma once

// The one table of words that name the other operating system or its panels in the screens' fixed
// texts, with what a Linux desktop calls the same thing. Every screen passes such a text through
// here, so the counterparts read alike everywhere.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvagate {

// In table order: longer phrases first, so that a phrase wins over a word inside it.
const std::vector<std::pair<std::string_view, std::string_view>>& platformWordTable();

// The text with every table entry replaced by its Linux counterpart.
std::string linuxPlatformWords(std::string_view text);

}  // namespace corvagate

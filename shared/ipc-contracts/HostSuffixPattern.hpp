#pragma once

#include <string>
#include <string_view>

namespace corvagate {

// A host-suffix pattern as the prompt side reads it: white space and line ends trimmed at both
// ends, then every "*." removed wherever it stands ("*.a.b" -> "a.b", "*." -> ""). Shared by the
// rule builder, which writes such patterns, and the signer analysis, which matches them.
std::string cleanedHostSuffixPattern(std::string_view pattern);

}  // namespace corvagate

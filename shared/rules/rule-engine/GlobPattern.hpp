#pragma once

#include <string_view>

namespace corvagate::GlobPattern {

// Whether the text matches the glob pattern of a pathGlob or hostnameGlob selector. "*" stands for
// any run of characters (also none, also slashes and dots), "?" for exactly one character, and
// every other character, backslash included, for itself; matching is case-sensitive, character by
// character (Unicode scalars, no normalisation), and the pattern must cover the whole text.
//
// These are the semantics of the anchored regular expression ^…$ that the rule language defines
// globs by (the pattern escaped, then \* -> .* and \? -> .), matched directly without building an
// expression per test. That definition brings two rules about line terminators (LF, VT, FF, CR,
// U+0085, U+2028, U+2029): the wildcards never match one, and a single line terminator (or CR LF)
// at the very end of the text may be left uncovered, as "$" matches just before it.
bool matches(std::string_view pattern, std::string_view text);

}  // namespace corvagate::GlobPattern

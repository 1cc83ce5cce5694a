#include "rules/rule-engine/GlobPattern.hpp"

#include <string>
#include <vector>

#include "foundation/Text.hpp"

namespace corvagate::GlobPattern {
namespace {

constexpr char32_t anyRun = U'*';
constexpr char32_t anyOne = U'?';

bool isLineTerminator(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }

// Code points of the UTF-8 text; a byte that starts no well-formed sequence reads as U+FFFD.
std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto b0 = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t cp = 0;
        char32_t minimum = 0;
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        }
        if ((b0 & 0xE0) == 0xC0) {
            length = 2, cp = b0 & 0x1F, minimum = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            length = 3, cp = b0 & 0x0F, minimum = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            length = 4, cp = b0 & 0x07, minimum = 0x10000;
        }
        bool valid = length != 0 && i + length <= text.size();
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto b = static_cast<unsigned char>(text[i + k]);
            valid = (b & 0xC0) == 0x80;
            cp = (cp << 6) | (b & 0x3F);
        }
        valid = valid && cp >= minimum && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        out.push_back(valid ? cp : U'\uFFFD');
        i += valid ? length : 1;
    }
    return out;
}

// Classic wildcard matching with backtracking to the last "*". Only for texts without line
// terminators, where the wildcards' exclusion of them cannot come into play.
template <class Char>
bool matchWithoutLineTerminators(const Char* pattern, std::size_t m, const Char* text, std::size_t n) {
    std::size_t p = 0;
    std::size_t t = 0;
    std::size_t starP = m;  // none yet
    std::size_t starT = 0;
    while (t < n) {
        if (p < m && pattern[p] == static_cast<Char>(anyRun)) {
            starP = p++;
            starT = t;
        } else if (p < m && (pattern[p] == static_cast<Char>(anyOne) || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (starP != m) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < m && pattern[p] == static_cast<Char>(anyRun)) ++p;
    return p == m;
}

// The general case: which prefixes of the text the whole pattern covers, one pattern token at a
// time, with wildcards that stop at line terminators. Then any end the "$" of the definition
// accepts: the end of the text, or just before a final line terminator (not between CR and LF),
// or just before a final CR LF.
bool matchAcrossLineTerminators(const std::u32string& pattern, const std::u32string& text) {
    const std::size_t n = text.size();
    std::vector<char> covered(n + 1, 0);
    std::vector<char> next(n + 1, 0);
    covered[0] = 1;
    for (char32_t token : pattern) {
        if (token == anyRun) {
            bool running = false;
            for (std::size_t j = 0; j <= n; ++j) {
                if (j > 0 && isLineTerminator(text[j - 1])) running = false;
                running = running || covered[j] != 0;
                next[j] = running ? 1 : 0;
            }
        } else {
            next[0] = 0;
            for (std::size_t j = 1; j <= n; ++j) {
                const char32_t c = text[j - 1];
                const bool accepts = token == anyOne ? !isLineTerminator(c) : token == c;
                next[j] = covered[j - 1] != 0 && accepts ? 1 : 0;
            }
        }
        covered.swap(next);
    }
    if (covered[n] != 0) return true;
    if (n >= 1 && isLineTerminator(text[n - 1]) && !(n >= 2 && text[n - 2] == U'\r' && text[n - 1] == U'\n') &&
        covered[n - 1] != 0) {
        return true;
    }
    return n >= 2 && text[n - 2] == U'\r' && text[n - 1] == U'\n' && covered[n - 2] != 0;
}

bool hasAsciiLineTerminator(std::string_view text) {
    for (char c : text) {
        if (c >= 0x0A && c <= 0x0D) return true;
    }
    return false;
}

}  // namespace

bool matches(std::string_view pattern, std::string_view text) {
    if (isAscii(pattern) && isAscii(text) && !hasAsciiLineTerminator(text)) {
        return matchWithoutLineTerminators(pattern.data(), pattern.size(), text.data(), text.size());
    }
    const std::u32string p = decode(pattern);
    const std::u32string t = decode(text);
    bool lineTerminator = false;
    for (char32_t c : t) lineTerminator = lineTerminator || isLineTerminator(c);
    if (!lineTerminator) return matchWithoutLineTerminators(p.data(), p.size(), t.data(), t.size());
    return matchAcrossLineTerminators(p, t);
}

}  // namespace corvagate::GlobPattern

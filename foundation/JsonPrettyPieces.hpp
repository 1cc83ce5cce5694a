#pragma once

// A pretty-printed document written often, put together from texts kept between writes: each
// element of an array is encoded once, as it stands in the document, and the document is handed
// out as pieces to be written one after the other (writev) instead of being encoded afresh.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/JsonPrettyFields.hpp"

namespace corvagate {

inline constexpr std::string_view prettyElementSeparator = ",\n";

// The kept text of an element of an array at `arrayDepth`: its indentation, the value, and the ",\n"
// that follows every element but the last.
template <class T>
void appendPrettyArrayElement(const T& value, std::size_t arrayDepth, std::string& out) {
    out.append((arrayDepth + 1) * 2, ' ');
    appendJsonPrettyValue(value, arrayDepth + 1, out);
    out += prettyElementSeparator;
}
template <class T>
std::string prettyArrayElement(const T& value, std::size_t arrayDepth) {
    std::string text;
    appendPrettyArrayElement(value, arrayDepth, text);
    return text;
}

// Opens an array after `before`; its elements follow as pieces, and `after` begins by closing it.
inline void openPrettyArray(bool empty, std::string& before) { before += empty ? "[]" : "[\n"; }
inline void closePrettyArray(bool empty, std::size_t depth, std::string& after) {
    if (empty) return;
    after.append(depth * 2, ' ');
    after += ']';
}

// The elements, the last one without its separator and with the line end the writer puts there.
// A piece may also be a run of several elements; none may be empty.
inline void endPrettyArrayElements(std::vector<std::string_view>& pieces) {
    pieces.back().remove_suffix(prettyElementSeparator.size());
    pieces.emplace_back("\n");
}
inline void addPrettyArrayElements(std::span<const std::string* const> texts, std::vector<std::string_view>& pieces) {
    for (const std::string* text : texts) pieces.emplace_back(*text);
    if (!texts.empty()) endPrettyArrayElements(pieces);
}

}  // namespace corvagate

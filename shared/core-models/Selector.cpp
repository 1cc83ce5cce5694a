/*
 * Picks out which known case a JSON object names, by comparing its keys with the list of names.
 */
#include "core-models/Selector.hpp"

#include <optional>
#include <string>

namespace corvagate {

std::pair<std::size_t, JsonIn> readSelector(const JsonIn& in, std::span<const std::string_view> caseNames) {
    std::optional<std::size_t> found;
    std::string foundKey;
    std::size_t count = 0;
    for (const std::string& key : in.keys()) {
        for (std::size_t index = 0; index < caseNames.size(); ++index) {
            if (key == caseNames[index]) {
                ++count;
                found = index;
                foundKey = key;
                break;
            }
        }
    }
    // An object naming no case and one naming two both stop here, so below this line found holds
    // the sole match.
    if (count != 1) in.fail(JsonErrorKind::typeMismatch, std::string(selectorKeyCountMessage));
    return {*found, in.required(foundKey)};
}

}  // namespace corvagate

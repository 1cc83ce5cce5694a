/*
 * Swaps platform names in a text for their Linux counterparts, one table entry at a time over the
 * whole text, so a later entry also sees what earlier ones wrote.
 */
#include "design-system/PlatformWords.hpp"

namespace corvagate {

const std::vector<std::pair<std::string_view, std::string_view>>& platformWordTable() {
    static const std::vector<std::pair<std::string_view, std::string_view>> table{
        {"System Settings", "Desktop Settings"},
        {"macOS", "Linux"},
    };
    return table;
}

std::string linuxPlatformWords(std::string_view text) {
    std::string result(text);
    for (const auto& [word, counterpart] : platformWordTable()) {
        // Resuming after the counterpart keeps inserted text from being matched again, which would
        // never end for a counterpart containing its own word.
        for (std::size_t at = result.find(word); at != std::string::npos;
             at = result.find(word, at + counterpart.size())) {
            result.replace(at, word.size(), counterpart);
        }
    }
    return result;
}

}  // namespace corvagate

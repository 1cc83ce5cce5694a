/*
 * Looks entitlements up by name and reads them strictly by kind: a value of the wrong kind is
 * treated like a missing one and never converted.
 */
#include "CorvaGate/activation/EntitlementSnapshot.hpp"

namespace corvagate {

std::vector<std::string> EntitlementSnapshot::strings(std::string_view key) const {
    const auto found = values_.find(std::string(key));
    if (found == values_.end()) return {};
    const auto* list = found->second.array();
    if (list == nullptr) return {};
    std::vector<std::string> texts;
    for (const auto& element : *list) {
        if (const auto* text = element.text()) texts.push_back(*text);
    }
    return texts;
}

bool EntitlementSnapshot::grants(std::string_view key) const {
    const auto found = values_.find(std::string(key));
    if (found == values_.end()) return false;
    const bool* flag = found->second.boolean();
    // The pointer is null for a value that is no flag, so it is tested first.
    return flag != nullptr && *flag;
}

}  // namespace corvagate

/*
 * Turns a portal number or an override text into a colour scheme, with nullopt for whatever it
 * does not recognise, so that callers can keep what they have.
 */
#include "platform/desktop/AppearanceSource.hpp"

#include <string>
#include <utility>

namespace corvagate::platform {

std::optional<ColorSchemePreference> colorSchemeFromPortalValue(unsigned value) {
    switch (value) {
        case 0:
            return ColorSchemePreference::noPreference;
        case 1:
            return ColorSchemePreference::preferDark;
        case 2:
            return ColorSchemePreference::preferLight;
        default:
            return std::nullopt;
    }
}

std::optional<ColorSchemePreference> colorSchemeFromOverride(std::string_view text) {
    std::string lowered(text);
    // Lowers ASCII letters only, whatever the locale: "DARK" matches "dark", but " dark" with a
    // space does not.
    for (char& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (lowered == "dark") return ColorSchemePreference::preferDark;
    if (lowered == "light") return ColorSchemePreference::preferLight;
    return std::nullopt;
}

}  // namespace corvagate::platform

#pragma once

// The desktop's light-or-dark preference. On Linux desktops it is the "color-scheme" setting of the
// desktop portal (PortalAppearanceSource.hpp, a separate library because it speaks D-Bus through
// Qt); tests and screenshots pin it through the environment or a fake.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

namespace corvagate::platform {

// The portal's values: 0 no preference, 1 prefer dark, 2 prefer light.
enum class ColorSchemePreference { noPreference, preferDark, preferLight };

std::optional<ColorSchemePreference> colorSchemeFromPortalValue(unsigned value);
// "dark" or "light" (any case); anything else is no override.
std::optional<ColorSchemePreference> colorSchemeFromOverride(std::string_view text);

class AppearanceSource {
public:
    using ChangeHandler = std::function<void()>;

    virtual ~AppearanceSource() = default;
    virtual ColorSchemePreference colorScheme() const = 0;
    // Called on the thread that delivers the change (the main thread for the portal), after the
    // new value can be read. One handler; a later call replaces it.
    virtual void setChangeHandler(ChangeHandler handler) = 0;
};

// One value for the life of the source: an environment override, or the desktop without a portal.
class FixedAppearanceSource final : public AppearanceSource {
public:
    explicit FixedAppearanceSource(ColorSchemePreference preference) : preference_(preference) {}
    ColorSchemePreference colorScheme() const override { return preference_; }
    void setChangeHandler(ChangeHandler) override {}

private:
    ColorSchemePreference preference_;
};

// The variable that pins the appearance, for tests and screenshots: "dark" or "light".
inline constexpr std::string_view kAppearanceOverrideVariable = "CORVAGATE_APPEARANCE";

}  // namespace corvagate::platform

#pragma once

// A light-or-dark preference a test sets.

#include <mutex>

#include "platform/desktop/AppearanceSource.hpp"

namespace corvagate::platform {

// Set by the test; set() notifies the handler on the calling thread.
class FakeAppearanceSource final : public AppearanceSource {
public:
    explicit FakeAppearanceSource(ColorSchemePreference preference = ColorSchemePreference::noPreference);
    ColorSchemePreference colorScheme() const override;
    void setChangeHandler(ChangeHandler handler) override;
    void set(ColorSchemePreference preference);

private:
    mutable std::mutex mutex_;
    ColorSchemePreference preference_;
    ChangeHandler handler_;
};

}  // namespace corvagate::platform

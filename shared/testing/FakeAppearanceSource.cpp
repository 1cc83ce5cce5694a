/*
 * Keeps one preference and one change handler under a mutex; set() stores the new value before
 * notifying, so a handler that reads colorScheme() sees it.
 */
#include "testing/FakeAppearanceSource.hpp"

#include <utility>

namespace corvagate::platform {

FakeAppearanceSource::FakeAppearanceSource(ColorSchemePreference preference) : preference_(preference) {}

ColorSchemePreference FakeAppearanceSource::colorScheme() const {
    std::lock_guard lock(mutex_);
    return preference_;
}

void FakeAppearanceSource::setChangeHandler(ChangeHandler handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void FakeAppearanceSource::set(ColorSchemePreference preference) {
    ChangeHandler handler;
    {
        std::lock_guard lock(mutex_);
        preference_ = preference;
        // Copied so that it runs after the lock is released; a handler calling colorScheme() under
        // the lock would deadlock.
        handler = handler_;
    }
    if (handler) handler();
}

}  // namespace corvagate::platform

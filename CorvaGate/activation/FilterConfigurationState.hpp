#pragma once

#include <optional>
#include <string>

namespace corvagate {

// What one read of the content filter's preferences found.
struct FilterConfigurationState {
    bool isEnabled = false;  // false when the load failed
    // The stored provider configuration's provider; absent without one or when the load failed.
    std::optional<std::string> providerBundleIdentifier;
    // Why the load failed; absent when it succeeded.
    std::optional<std::string> loadErrorDescription;
    // The load failed because nobody answered it in time, not because it was refused.
    bool loadTimedOut = false;
    // The load failed because what guards the preferences (polkit) refused this caller.
    bool loadRefused = false;

    friend bool operator==(const FilterConfigurationState&, const FilterConfigurationState&) = default;
};

}  // namespace corvagate

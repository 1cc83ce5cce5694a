#pragma once

// The content filter's preferences as the main application keeps them: whether filtering is on, the
// provider's configuration with its vendor dictionary, a description and a grade. On Linux they are
// saved through the root preferences helper into the filter's configuration file, which the running
// filter follows.
//
// A load returns what the last successful save stored (the never-configured preferences when
// nothing was ever saved); a save is all or nothing: a failed save leaves what was stored before.
// Each call completes exactly once, by a task posted to the executor the store was made with (the
// program's main executor), never inside the call itself.

#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "platform/base/PropertyListValue.hpp"

namespace corvagate::platform {

struct FilterProviderConfiguration {
    bool filterSockets = false;
    bool filterPackets = false;
    // The filter's own bundle identifier; absent when none was stored.
    std::optional<std::string> filterDataProviderBundleIdentifier;
    std::optional<VendorConfiguration> vendorConfiguration;

    friend bool operator==(const FilterProviderConfiguration&, const FilterProviderConfiguration&) = default;
};

// The platform's values.
enum class FilterGrade : int {
    firewall = 1,
    inspector = 2,
};

struct FilterPreferences {
    bool isEnabled = false;
    // Absent until a configuration is first saved.
    std::optional<FilterProviderConfiguration> providerConfiguration;
    std::optional<std::string> localizedDescription;
    FilterGrade grade = FilterGrade::firewall;

    friend bool operator==(const FilterPreferences&, const FilterPreferences&) = default;
};

// Why a load or save failed, as the user reads it.
struct FilterPreferencesError {
    std::string localizedDescription;
    // The preferences are larger than one system-bus message carries, so they were never sent.
    bool tooLarge = false;
    // Nobody answered in time (the store, or what it asks for permission): nothing was refused, and
    // asking again may go through.
    bool timedOut = false;
    // What the store asks for permission (polkit on Linux) refused this caller: asking again is
    // refused too until that changes.
    bool refused = false;

    friend bool operator==(const FilterPreferencesError&, const FilterPreferencesError&) = default;
};

using FilterPreferencesLoadResult = std::variant<FilterPreferences, FilterPreferencesError>;

class FilterPreferenceStore {
public:
    using LoadCompletion = std::function<void(FilterPreferencesLoadResult result)>;
    // No error: saved.
    using SaveCompletion = std::function<void(std::optional<FilterPreferencesError> error)>;

    virtual ~FilterPreferenceStore() = default;

    virtual void load(LoadCompletion completion) = 0;
    virtual void save(FilterPreferences preferences, SaveCompletion completion) = 0;
};

}  // namespace corvagate::platform

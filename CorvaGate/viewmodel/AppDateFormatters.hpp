#pragma once

#include <functional>
#include <string>

#include "foundation/Dates.hpp"

namespace corvagate {

// The view model's two shared date styles, handed in so that tests fix their texts.
struct AppDateFormatters {
    using Formatter = std::function<std::string(Timestamp)>;

    // No date, the short time: automation events, readiness times, the simulated prompt.
    Formatter timestampFormatter;
    // The short date with the medium time: the diagnostics page.
    Formatter diagnosticsDateFormatter;

    // The user's locale and time zone.
    static AppDateFormatters localized();
};

}  // namespace corvagate

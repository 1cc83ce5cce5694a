#pragma once

#include <string>

#include "foundation/Dates.hpp"

namespace corvagate {

// The time of day in ICU's short style ("8:30 AM"), and the short date with the medium time
// ("3/1/26, 8:30:05 AM"), in the user's locale and time zone; the ISO 8601 form when ICU has no
// formatter.
std::string localizedShortTimeOfDay(Timestamp time);
std::string localizedShortDateMediumTime(Timestamp time);

}  // namespace corvagate

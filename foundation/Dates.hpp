#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace corvagate {

using Timestamp = std::chrono::system_clock::time_point;

// "2026-03-01T08:30:05Z": UTC, whole seconds; a fraction is truncated toward the past, also before 1970.
std::string formatIso8601(Timestamp time);

// Reads the internet date-time form with whole seconds: "YYYY-MM-DDTHH:MM:SS" followed by "Z" or a
// numeric offset "+HH:MM" / "-HH:MM". Fractional seconds, lower-case "t"/"z", missing parts and
// out-of-range fields (month 13, 25 o'clock, 31 February) are refused, and so is a date the
// Timestamp cannot hold (before 1677-09-21T00:12:44Z or after 2262-04-11T23:47:16Z).
std::optional<Timestamp> parseIso8601(std::string_view text);

// The time truncated to whole seconds toward the past, as it reads back from a document.
Timestamp truncatedToSeconds(Timestamp time);

// The time in the user's locale, ICU's medium style; the ISO 8601 form when ICU has no formatter.
std::string localizedMediumDateTime(Timestamp time);
std::string localizedMediumTimeOfDay(Timestamp time);

}  // namespace corvagate

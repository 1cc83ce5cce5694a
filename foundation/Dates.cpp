/*
 * Formats time points as localized text or as UTC ISO 8601 text, and reads the latter back. The
 * localized functions each keep an ICU formatter per thread and share one helper, which falls back
 * to the ISO form. Parsing goes from fixed character positions through range checks to a UTC count
 * of seconds, and converts to the finer Timestamp only once that count is known to fit.
 */
#include "foundation/Dates.hpp"

#include "foundation/ShortDateStyles.hpp"

#include <cstdio>
#include <memory>

#include <unicode/datefmt.h>
#include <unicode/unistr.h>

namespace corvagate {
namespace {

// Accepts ASCII digits only, with no sign or space, so a value is never negative and callers check
// just upper limits. On failure `value` may hold a partial number.
bool readDigits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

std::string formatWith(const icu::DateFormat* format, Timestamp time) {
    if (!format) return formatIso8601(time);
    const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    icu::UnicodeString text;
    format->format(static_cast<UDate>(milliseconds), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

}  // namespace

// One formatter per thread: a formatter is not safe to share between threads, and making one costs
// far more than formatting with it.
std::string localizedMediumDateTime(Timestamp time) {
    // Made on the thread's first call with the default locale of that moment, and kept until the
    // thread ends; a later change of the default does not reach it. A null result is kept too.
    thread_local const std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kMedium, icu::DateFormat::kMedium));
    return formatWith(format.get(), time);
}

std::string localizedMediumTimeOfDay(Timestamp time) {
    thread_local const std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createTimeInstance(icu::DateFormat::kMedium));
    return formatWith(format.get(), time);
}

std::string localizedShortTimeOfDay(Timestamp time) {
    thread_local const std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createTimeInstance(icu::DateFormat::kShort));
    return formatWith(format.get(), time);
}

std::string localizedShortDateMediumTime(Timestamp time) {
    thread_local const std::unique_ptr<icu::DateFormat> format(
        icu::DateFormat::createDateTimeInstance(icu::DateFormat::kShort, icu::DateFormat::kMedium));
    return formatWith(format.get(), time);
}

Timestamp truncatedToSeconds(Timestamp time) { return std::chrono::floor<std::chrono::seconds>(time); }

std::string formatIso8601(Timestamp time) {
    using namespace std::chrono;
    const auto seconds = floor<std::chrono::seconds>(time);
    // Rounding down to the day keeps the rest between 0 and 86399 seconds, also before 1970: -1
    // second is day -1 with 86399 left, 1969-12-31T23:59:59Z.
    const auto days = floor<std::chrono::days>(seconds);
    const year_month_day date{days};
    const hh_mm_ss clock{seconds - days};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()));
    return buffer;
}

std::optional<Timestamp> parseIso8601(std::string_view text) {
    using namespace std::chrono;
    // YYYY-MM-DDTHH:MM:SS then Z or +HH:MM / -HH:MM
    int y, mo, d, h, mi, s;
    // 19 characters of date and time and at least one of zone; the fixed indexes and the substr
    // below rely on this length.
    if (text.size() < 20) return std::nullopt;
    if (!readDigits(text, 0, 4, y) || text[4] != '-' || !readDigits(text, 5, 2, mo) || text[7] != '-' ||
        !readDigits(text, 8, 2, d) || text[10] != 'T' || !readDigits(text, 11, 2, h) || text[13] != ':' ||
        !readDigits(text, 14, 2, mi) || text[16] != ':' || !readDigits(text, 17, 2, s)) {
        return std::nullopt;
    }
    int offsetMinutes = 0;
    const std::string_view zone = text.substr(19);
    if (zone == "Z") {
        offsetMinutes = 0;
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        int oh, om;
        if (!readDigits(zone, 1, 2, oh) || !readDigits(zone, 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
        // The sign covers hours and minutes together: "-05:30" is -(5 * 60 + 30) = -330.
        offsetMinutes = (oh * 60 + om) * (zone[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    // A leap second, written as second 60, is refused as well.
    if (h > 23 || mi > 59 || s > 59) return std::nullopt;
    const year_month_day date{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // Must come before the conversion to days, which would not reject a day its month lacks, such
    // as 29 February 2023.
    if (!date.ok()) return std::nullopt;
    // The text gives local time, so the offset is subtracted: 10:00:00+02:00 is 08:00:00 UTC.
    const sys_seconds utc = sys_days{date} + hours{h} + minutes{mi} + std::chrono::seconds{s} - minutes{offsetMinutes};
    // The time point counts nanoseconds in 64 bits (about 1677 to 2262); a date outside that range
    // would overflow on conversion, so it is refused like any other unreadable date.
    constexpr auto earliest = ceil<std::chrono::seconds>(Timestamp::min().time_since_epoch()).count();
    // Both limits round inward, so every whole second between them fits the Timestamp.
    constexpr auto latest = floor<std::chrono::seconds>(Timestamp::max().time_since_epoch()).count();
    // Compared while still in seconds, where any four-digit year fits.
    const auto count = utc.time_since_epoch().count();
    if (count < earliest || count > latest) return std::nullopt;
    return time_point_cast<Timestamp::duration>(utc);
}

}  // namespace corvagate

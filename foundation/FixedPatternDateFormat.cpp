/*
 * Wraps one ICU formatter, set up completely in the constructor and then used for both directions.
 * Formatting passes ICU whole milliseconds, the unit of its UDate, and parsing converts them back.
 * A text that cannot be read gives nullopt, while a failed setup throws.
 */
#include "foundation/FixedPatternDateFormat.hpp"

#include <unicode/gregocal.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace corvagate {

namespace {

// The length is passed along because a string_view need not end in a null character.
icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

FixedPatternDateFormat::FixedPatternDateFormat(std::string_view pattern, std::string_view timeZone) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale locale("en_US_POSIX");
    format_ = std::make_unique<icu::SimpleDateFormat>(unicode(pattern), locale, status);
    if (U_FAILURE(status)) throw std::invalid_argument("A date pattern does not compile: " + std::string(pattern));
    icu::TimeZone* zone =
        timeZone.empty() ? icu::TimeZone::createDefault() : icu::TimeZone::createTimeZone(unicode(timeZone));
    // The calendar takes ownership of `zone`, and the formatter takes over the calendar below, so
    // neither is deleted here.
    auto calendar = std::make_unique<icu::GregorianCalendar>(zone, locale, status);
    if (U_FAILURE(status)) throw std::invalid_argument("No Gregorian calendar for the date pattern.");
    format_->adoptCalendar(calendar.release());
    // Leniency is stored in the calendar, so this must follow adoptCalendar; a lenient one would
    // roll 31 February over into March.
    format_->setLenient(false);
}

// Defined here, where SimpleDateFormat is complete; the header only declares it, and unique_ptr
// needs the full type to delete it.
FixedPatternDateFormat::~FixedPatternDateFormat() = default;
FixedPatternDateFormat::FixedPatternDateFormat(FixedPatternDateFormat&&) noexcept = default;
FixedPatternDateFormat& FixedPatternDateFormat::operator=(FixedPatternDateFormat&&) noexcept = default;

std::string FixedPatternDateFormat::format(Timestamp time) const {
    const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(time).time_since_epoch().count();
    icu::UnicodeString text;
    format_->format(static_cast<UDate>(milliseconds), text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

std::optional<Timestamp> FixedPatternDateFormat::parse(std::string_view text) const {
    const icu::UnicodeString input = unicode(text);
    icu::ParsePosition position(0);
    const UDate date = format_->parse(input, position);
    // ICU stops quietly after the part that matches, so the end position is compared with the
    // input length to refuse trailing text.
    if (position.getErrorIndex() >= 0 || position.getIndex() != input.length() || !std::isfinite(date)) {
        return std::nullopt;
    }
    // Whole milliseconds first: a double of nanoseconds since 1970 cannot hold every millisecond.
    return Timestamp(std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(date))));
}

}  // namespace corvagate

#pragma once

// Dates written and read with one fixed pattern ("yyyy-MM-dd HH:mm:ss.SSS"), the Gregorian calendar,
// the locale "en_US_POSIX" (so the user's settings change nothing) and a time zone, through ICU.
// Reading is strict: the whole text must follow the pattern. Not safe to share between threads.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/uversion.h>

#include "foundation/Dates.hpp"

U_NAMESPACE_BEGIN
class SimpleDateFormat;
U_NAMESPACE_END

namespace corvagate {

class FixedPatternDateFormat {
public:
    // `timeZone`: an Olson identifier ("Europe/Berlin", "UTC"); empty: the current time zone.
    // std::invalid_argument when the pattern does not compile.
    explicit FixedPatternDateFormat(std::string_view pattern, std::string_view timeZone = {});
    ~FixedPatternDateFormat();
    FixedPatternDateFormat(FixedPatternDateFormat&&) noexcept;
    FixedPatternDateFormat& operator=(FixedPatternDateFormat&&) noexcept;

    std::string format(Timestamp time) const;
    std::optional<Timestamp> parse(std::string_view text) const;

private:
    std::unique_ptr<icu::SimpleDateFormat> format_;
};

}  // namespace corvagate

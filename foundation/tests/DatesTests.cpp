/*
 * Checks that time points are written as whole UTC seconds, that the strict ISO 8601 reader turns
 * offsets into the same instants, and that it returns nothing for other spellings or for dates
 * outside the range. The localized styles are tested apart, because they depend on ICU's
 * process-wide default locale and zone, which that test changes and puts back.
 */
#include "foundation/Dates.hpp"
#include "foundation/ShortDateStyles.hpp"

#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <unicode/locid.h>
#include <unicode/timezone.h>

namespace corvagate {
namespace {

using namespace std::chrono;

TEST(Dates, WritesWholeSecondsInUtc) {
    // The 999 ms are dropped, not rounded up to :06.
    const Timestamp t = sys_days{2026y / March / 1} + 8h + 30min + 5s + 999ms;
    EXPECT_EQ(formatIso8601(t), "2026-03-01T08:30:05Z");
    EXPECT_EQ(formatIso8601(Timestamp{}), "1970-01-01T00:00:00Z");
    // Before 1970 a fraction still truncates toward the past.
    EXPECT_EQ(formatIso8601(Timestamp{} - 500ms), "1969-12-31T23:59:59Z");
    EXPECT_EQ(truncatedToSeconds(Timestamp{} - 500ms), Timestamp{} - 1s);
}

// The short styles of the user's locale: a formatter is made per thread, so a fresh thread sees the
// locale and zone set here.
TEST(Dates, ShortStylesFollowTheLocale) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Locale previousLocale = icu::Locale::getDefault();
    // createDefault returns a copy that the caller owns, while adoptDefault below takes over the
    // zone passed to it.
    const std::unique_ptr<icu::TimeZone> previousZone(icu::TimeZone::createDefault());
    icu::Locale::setDefault(icu::Locale("en", "US"), status);
    icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("UTC"));
    std::string time;
    std::string dateTime;
    // join() comes before the strings are read and the defaults put back, so the thread has
    // finished with both.
    std::thread([&] {
        const Timestamp t = sys_days{2026y / March / 1} + 8h + 30min + 5s;
        time = localizedShortTimeOfDay(t);
        dateTime = localizedShortDateMediumTime(t);
    }).join();
    // Restored before the assertion, since a failing ASSERT leaves the test at once and later
    // tests would run with en_US and UTC.
    icu::Locale::setDefault(previousLocale, status);
    icu::TimeZone::setDefault(*previousZone);
    ASSERT_TRUE(U_SUCCESS(status));
    // rfind(text, 0) == 0 means "starts with"; what follows, such as the AM marker and the space
    // before it, is left open.
    EXPECT_EQ(time.rfind("8:30", 0), 0u) << time;
    EXPECT_EQ(time.find(":05"), std::string::npos) << time;
    EXPECT_EQ(dateTime.rfind("3/1/26, 8:30:05", 0), 0u) << dateTime;
}

TEST(Dates, ReadsZuluAndNumericOffsets) {
    // The offset is subtracted to reach UTC: 10:30:05 less 2 h, and 07:00:05 plus 1 h 30 min, are
    // both 08:30:05.
    const Timestamp expected = sys_days{2026y / March / 1} + 8h + 30min + 5s;
    EXPECT_EQ(parseIso8601("2026-03-01T08:30:05Z"), expected);
    EXPECT_EQ(parseIso8601("2026-03-01T10:30:05+02:00"), expected);
    EXPECT_EQ(parseIso8601("2026-03-01T07:00:05-01:30"), expected);
    EXPECT_EQ(parseIso8601("2024-02-29T00:00:00Z"), Timestamp{sys_days{2024y / February / 29}});
}

TEST(Dates, RejectsOtherForms) {
    const char* bad[] = {
        "2026-03-01T08:30:05.250Z",  // fractional seconds
        "2026-03-01 08:30:05Z",
        "2026-03-01t08:30:05z",
        "2026-03-01T08:30:05",  // no zone
        "2026-03-01T08:30Z",
        "2026-13-01T08:30:05Z",
        "2026-02-30T08:30:05Z",
        "2025-02-29T00:00:00Z",
        "2026-03-01T24:00:00Z",
        "2026-03-01T08:60:05Z",
        "2026-03-01T08:30:60Z",
        "1772353805",
        "",
        "2026-03-01T08:30:05+0200",
        "2026-03-01T08:30:05Z ",
    };
    for (const char* text : bad) EXPECT_FALSE(parseIso8601(text)) << text;
}

TEST(Dates, RefusesDatesTheTimestampCannotHold) {
    // These are the outermost whole seconds in a signed 64-bit count of nanoseconds from 1970,
    // which ends about 0.85 s after 23:47:16.
    EXPECT_EQ(parseIso8601("2262-04-11T23:47:16Z"), sys_days{2262y / April / 11} + 23h + 47min + 16s);
    EXPECT_EQ(parseIso8601("1677-09-21T00:12:44Z"), sys_days{1677y / September / 21} + 12min + 44s);
    // The same instant as the latest one, reached through an offset.
    EXPECT_TRUE(parseIso8601("2262-04-12T01:47:16+02:00"));
    // The last text has an allowed local time, but its offset moves it to 23:48:16 UTC, past the
    // end.
    for (const char* text :
         {"2262-04-11T23:47:17Z", "2263-01-01T00:00:00Z", "4052-03-01T08:30:05Z", "9999-12-31T23:59:59Z",
          "1677-09-21T00:12:43Z", "0000-01-01T00:00:00Z", "2262-04-11T23:47:16-00:01"}) {
        EXPECT_FALSE(parseIso8601(text)) << text;
    }
}

TEST(Dates, RoundTripsThroughText) {
    // A whole second, because a fraction would be lost in the text and the comparison would fail.
    const Timestamp t = sys_days{1999y / December / 31} + 23h + 59min + 59s;
    EXPECT_EQ(parseIso8601(formatIso8601(t)), t);
}

}  // namespace
}  // namespace corvagate

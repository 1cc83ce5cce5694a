/*
 * Checks how the content filter's configuration file is read, polled and written. The fixture
 * tests put real files into a temporary directory and move a manual clock: write() replaces the
 * file and steps the clock by one interval, so the next current() looks again, while error lines
 * gather in a vector. The same kinds of file go through readPreferences(), which throws for an
 * unusable file where current() logs and returns null. The codec tests touch no file and pass
 * preferences through encode() and back through parsePreferences() or parse().
 */
#include "foundation/Json.hpp"
#include "platform/content-filter/FilterConfigurationFile.hpp"
#include "testing/ManualClock.hpp"
#include "testing/TemporaryDirectory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace corvagate::platform {
namespace {

class FilterConfigurationFileTest : public ::testing::Test {
protected:
    // Written whole by rename, as every writer of the file does.
    void write(const std::string& text, mode_t mode = 0644) {
        // The temporary name lies in the same directory as the target, so the rename stays on one
        // filesystem and replaces the old file in a single step.
        const auto temporary = directory.path() / ".FilterConfiguration.json.new";
        // The stream is a temporary that closes at the end of this statement, so the text is
        // complete before the file gets its mode and final name. The mode needs its own chmod
        // because the umask cuts bits at creation: under umask 022 a new file could not come out
        // as 0664.
        std::ofstream(temporary, std::ios::binary | std::ios::trunc) << text;
        ::chmod(temporary.c_str(), mode);
        std::filesystem::rename(temporary, path);
        // Readers look again once their interval has passed.
        clock.advance(FilterConfigurationFile::defaultRecheckInterval);
    }

    // The reader keeps the address of the fixture's clock and a callback into its error list, so
    // it must not outlive the test. Passing an owner other than the effective user makes the
    // test's own file look foreign, with no need for the rights to change its owner.
    FilterConfigurationFile reader(uid_t owner = ::geteuid()) {
        return FilterConfigurationFile({path, owner,
                                        [this](LogLevel level, std::string_view message) {
                                            // Lines below error level are dropped, so the counts
                                            // in the tests are of errors alone. The text is copied
                                            // because a string_view does not own it.
                                            if (level == LogLevel::error) errors.emplace_back(message);
                                        },
                                        &clock});
    }

    ManualClock clock;
    TemporaryDirectory directory;
    // Initialised from directory, so it has to stay declared after it.
    std::filesystem::path path = directory.path() / "FilterConfiguration.json";
    std::vector<std::string> errors;
};

TEST_F(FilterConfigurationFileTest, MapsEachJsonKindOntoItsPropertyListKind) {
    // The value of huge is 2^64 - 1, above the largest signed 64-bit integer, 9223372036854775807.
    // It is left out like null and list, without spoiling the five usable entries or the document
    // as a whole.
    write(R"({"enabled": true, "vendorConfiguration": {"text": "alerting", "integer": 443, "negative": -2,
              "real": 0.5, "boolean": false, "null": null, "list": [1], "huge": 18446744073709551615}})");
    auto file = reader();
    const auto configuration = file.current();
    ASSERT_TRUE(configuration);
    EXPECT_TRUE(configuration->enabled);
    const VendorConfiguration expected = {
        {"text", "alerting"}, {"integer", 443}, {"negative", -2}, {"real", 0.5}, {"boolean", false}};
    EXPECT_EQ(configuration->vendorConfiguration, expected);
    EXPECT_EQ(errors.size(), 3u) << "null, list and huge are left out, each with a line";

    // A missing dictionary stays nullopt and does not turn into an empty one.
    write(R"({"enabled": false})");
    const auto withoutDictionary = file.current();
    ASSERT_TRUE(withoutDictionary);
    EXPECT_FALSE(withoutDictionary->enabled);
    EXPECT_EQ(withoutDictionary->vendorConfiguration, std::nullopt);
}

TEST_F(FilterConfigurationFileTest, RefusesAFileOthersCouldHaveWrittenAndSaysSoOnce) {
    struct Case {
        const char* label;
        mode_t mode;
        bool otherOwner;
    };
    // Each row breaks one rule: 0664 adds the group's write bit to 0644, 0646 adds the write bit
    // for others, and the last row has a good mode but the wrong owner.
    for (const Case& unsafe : {Case{"group-writable", 0664, false}, Case{"world-writable", 0646, false},
                               Case{"owned by someone else", 0644, true}}) {
        errors.clear();
        write(R"({"enabled": true})", unsafe.mode);
        auto file = reader(unsafe.otherOwner ? ::geteuid() + 1 : ::geteuid());
        // The clock stands still between the two calls, so the second falls within the interval of
        // the first look and must add no second error line.
        EXPECT_EQ(file.current(), nullptr) << unsafe.label;
        EXPECT_EQ(file.current(), nullptr) << unsafe.label;
        ASSERT_EQ(errors.size(), 1u) << unsafe.label;
        EXPECT_NE(errors[0].find(path.string()), std::string::npos) << errors[0];
    }
}

TEST_F(FilterConfigurationFileTest, FollowsReplacementsAndRefusesLinksAndBadDocuments) {
    // Made before the file exists and kept for the whole test, so every step below also shows the
    // same reader moving on from its earlier result. A missing file is an ordinary state and logs
    // no error.
    auto file = reader();
    EXPECT_EQ(file.current(), nullptr) << "no file: no configuration";
    EXPECT_TRUE(errors.empty());

    write(R"({"enabled": true, "vendorConfiguration": {"mode": "one"}})");
    EXPECT_EQ(file.current()->vendorConfiguration->at("mode"), PropertyListValue("one"));
    write(R"({"enabled": true, "vendorConfiguration": {"mode": "two"}})");
    EXPECT_EQ(file.current()->vendorConfiguration->at("mode"), PropertyListValue("two"));

    // The rows are broken JSON, a missing enabled, an enabled of the wrong kind and a
    // vendorConfiguration that is no dictionary. The null result shows that the last good
    // configuration, mode "two", is not kept in use once a bad document replaces it.
    for (const char* bad : {"{", R"({"vendorConfiguration": {}})", R"({"enabled": "yes"})",
                            R"({"enabled": true, "vendorConfiguration": [1]})"}) {
        errors.clear();
        write(bad);
        EXPECT_EQ(file.current(), nullptr) << bad;
        EXPECT_EQ(errors.size(), 1u) << bad;
    }

    // The target holds a good document, so the link itself is what gets refused. This step
    // bypasses write(), hence the clock is moved by hand.
    const auto target = directory.path() / "real.json";
    std::ofstream(target) << R"({"enabled": true})";
    std::filesystem::remove(path);
    std::filesystem::create_symlink(target, path);
    clock.advance(FilterConfigurationFile::defaultRecheckInterval);
    errors.clear();
    EXPECT_EQ(file.current(), nullptr);
    EXPECT_EQ(errors.size(), 1u);
}

// The helper's Load reads the whole document by the filter's own rules: what the filter would ignore
// is refused with the reason, and no file is no preference.
TEST_F(FilterConfigurationFileTest, ReadsThePreferencesByTheFiltersRules) {
    EXPECT_EQ(FilterConfigurationFile::readPreferences(path, ::geteuid()), std::nullopt);

    const std::string document = R"({"enabled": true, "grade": 1, "providerConfiguration": {"filterSockets": true},
                                     "vendorConfiguration": {"mode": "live", "port": 443}})";
    write(document);
    EXPECT_EQ(FilterConfigurationFile::readPreferences(path, ::geteuid()),
              FilterConfigurationFile::parsePreferences(document));

    // The owner here is the one the reader demands, not the one the file gets.
    struct Case {
        const char* label;
        std::string text;
        mode_t mode;
        uid_t owner;
    };
    // Two rows fail on the file's mode or owner and two on its content, yet all must surface as
    // Unusable. Called directly on text, parsePreferences() reports bad content as JsonReadError
    // instead.
    for (const Case& unusable :
         {Case{"group-writable", document, 0664, ::geteuid()},
          Case{"owned by someone else", document, 0644, ::geteuid() + 1}, Case{"not JSON", "{", 0644, ::geteuid()},
          Case{"enabled as text", R"({"enabled": "yes"})", 0644, ::geteuid()}}) {
        write(unusable.text, unusable.mode);
        EXPECT_THROW((void)FilterConfigurationFile::readPreferences(path, unusable.owner),
                     FilterConfigurationFile::Unusable)
            << unusable.label;
    }

    const auto target = directory.path() / "real.json";
    std::ofstream(target) << document;
    std::filesystem::remove(path);
    std::filesystem::create_symlink(target, path);
    EXPECT_THROW((void)FilterConfigurationFile::readPreferences(path, ::geteuid()), FilterConfigurationFile::Unusable);
}

// Asked at every flow, the file is looked at once per interval: a change counts from the first use
// after the interval of the last look ends.
TEST_F(FilterConfigurationFileTest, LooksAtTheFileOncePerInterval) {
    write(R"({"enabled": true})");
    auto file = reader();
    const auto first = file.current();
    ASSERT_TRUE(first);
    std::filesystem::remove(path);
    // Stops one millisecond short of the interval. The further millisecond below lands exactly on
    // its end, which must already be enough for a new look.
    clock.advance(FilterConfigurationFile::defaultRecheckInterval - std::chrono::milliseconds(1));
    EXPECT_EQ(file.current(), first) << "within the interval the last result stands";
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(file.current(), nullptr) << "then the removal counts";
}

// The braces fill the fields by position: the first two flags of the provider configuration come
// out as filterSockets true and filterPackets false in the encoded text below.
FilterPreferences configuredPreferences(VendorConfiguration vendor) {
    return FilterPreferences{
        true, FilterProviderConfiguration{true, false, "com.tovrel.CorvaGate.FlowFilterExtension", std::move(vendor)},
        "CorvaGate Flow Filter", FilterGrade::firewall};
}

// Values at the edge of their kind show what the text must preserve: the largest 64-bit integer
// would be rounded by a detour through double, and 1.0 must not come back as the integer 1.
TEST(FilterConfigurationFileCodec, WritesSortedAndReadsBackEveryFieldWithItsKind) {
    const VendorConfiguration everyKind{{"text", "alerting"}, {"integer", 443},
                                        {"negative", -2},     {"largest", std::numeric_limits<std::int64_t>::max()},
                                        {"whole real", 1.0},  {"real", 0.5},
                                        {"boolean", false},   {"empty", ""}};
    struct Row {
        const char* name;
        FilterPreferences preferences;
    };
    const Row rows[] = {
        {"never configured", FilterPreferences{}},
        {"configured", configuredPreferences(everyKind)},
        {"no provider, no vendor dictionary, inspector",
         FilterPreferences{false, FilterProviderConfiguration{false, true, std::nullopt, std::nullopt}, std::nullopt,
                           FilterGrade::inspector}},
        {"an empty vendor dictionary", configuredPreferences({})},
    };
    // Reading back must give equal preferences, and encoding those again must give the same bytes,
    // so a load followed by a save leaves the text unchanged.
    for (const Row& row : rows) {
        const std::string text = FilterConfigurationFile::encode(row.preferences);
        EXPECT_EQ(FilterConfigurationFile::parsePreferences(text), row.preferences) << row.name << "\n" << text;
        EXPECT_EQ(FilterConfigurationFile::encode(FilterConfigurationFile::parsePreferences(text)), text) << row.name;
    }

    // Pins the exact layout: keys sorted at each level, two spaces of indent and no final newline.
    // The vendor dictionary is written at the top level, although in memory it belongs to the
    // provider configuration.
    EXPECT_EQ(FilterConfigurationFile::encode(configuredPreferences({{"mode", "live"}, {"port", 443}})),
              R"({
  "enabled": true,
  "grade": 1,
  "localizedDescription": "CorvaGate Flow Filter",
  "providerConfiguration": {
    "filterDataProviderBundleIdentifier": "com.tovrel.CorvaGate.FlowFilterExtension",
    "filterPackets": false,
    "filterSockets": true
  },
  "vendorConfiguration": {
    "mode": "live",
    "port": 443
  }
})");
    // JSON has no form for NaN, so encoding fails rather than writing something that reads back
    // differently.
    EXPECT_THROW(FilterConfigurationFile::encode(configuredPreferences({{"nan", std::nan("")}})), JsonWriteError);
}

TEST(FilterConfigurationFileCodec, ReadsFilesWrittenBeforeTheProviderConfigurationWasKept) {
    struct Row {
        const char* text;
        FilterPreferences expected;
    };
    // Absent fields take defaults: no grade means firewall, and a vendor dictionary on its own
    // brings a provider configuration with both flags false. Unknown keys such as somethingNewer
    // are passed over, so a file with additions still loads.
    const Row rows[] = {
        {R"({"enabled": false})", FilterPreferences{}},
        {R"({"enabled": true})", FilterPreferences{true, std::nullopt, std::nullopt, FilterGrade::firewall}},
        {R"({"enabled": true, "vendorConfiguration": {"unknownTrafficMode": "blocking"}})",
         FilterPreferences{
             true, FilterProviderConfiguration{false, false, std::nullopt, {{{"unknownTrafficMode", "blocking"}}}},
             std::nullopt, FilterGrade::firewall}},
        {R"({"enabled": true, "providerConfiguration": {}, "somethingNewer": [1]})",
         FilterPreferences{true, FilterProviderConfiguration{}, std::nullopt, FilterGrade::firewall}},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(FilterConfigurationFile::parsePreferences(row.text), row.expected) << row.text;
    }

    // The filter's view of a full document is its switch and vendor dictionary only.
    const auto configuration = FilterConfigurationFile::parse(
        FilterConfigurationFile::encode(configuredPreferences({{"unknownTrafficMode", "permissive"}})));
    EXPECT_EQ(configuration,
              (NetworkFilterConfiguration{true, VendorConfiguration{{"unknownTrafficMode", "permissive"}}}));

    // Unlike an absent or unknown field, a known field with a wrong kind or an unaccepted number
    // fails the whole document.
    for (const char* bad : {R"({"enabled": true, "grade": 3})", R"({"enabled": true, "grade": "firewall"})",
                            R"({"enabled": true, "providerConfiguration": []})",
                            R"({"enabled": true, "providerConfiguration": {"filterSockets": 1}})",
                            R"({"enabled": true, "localizedDescription": 5})"}) {
        EXPECT_THROW(FilterConfigurationFile::parsePreferences(bad), JsonReadError) << bad;
    }
}

}  // namespace
}  // namespace corvagate::platform

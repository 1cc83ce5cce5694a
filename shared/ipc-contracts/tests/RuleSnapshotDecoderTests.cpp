/*
 * Checks the streaming and direct readers of a rule snapshot against the generic JSON reading,
 * which serves as the reference for both values and errors. Helpers build documents from raw JSON
 * text, read them both ways and compare the outcomes. The decoder remembers the last version it
 * read across calls, so the order of documents matters, and several tests keep an earlier envelope
 * to see which rules a later one shares with it. A reader over a string in memory hands out short
 * pieces, records how it was asked and can be told to fail.
 */
#include "ipc-contracts/RuleSnapshotDecoder.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/Uuid.hpp"
#include "testing/StoredRuleMix.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

namespace fs = std::filesystem;

// Holds either a value or an error, never both, because readingOf fills one and leaves the other
// empty. Code that reads the error must first know that the value is absent.
struct Reading {
    std::optional<RuleSnapshotEnvelope> value;
    std::optional<JsonReadError> error;
};

// Turns a refusal into data so that two readings can be compared. JsonReadError alone is caught;
// another exception, such as one thrown by a document reader, leaves this function.
template <class Decode>
Reading readingOf(std::string_view text, Decode decode) {
    try {
        return {decode(text), std::nullopt};
    } catch (const JsonReadError& error) {
        return {std::nullopt, error};
    }
}

// The same value byte for byte, or the same error.
void expectSameOutcome(const Reading& decoded, const Reading& generic) {
    // An ASSERT returns from this helper when it fails, so the dereferences below run only when
    // both sides hold a value or both hold an error.
    ASSERT_EQ(decoded.value.has_value(), generic.value.has_value());
    if (generic.value) {
        // Values are compared as encoded text because Text equality treats canonically equal
        // spellings as equal. With == on the rules, "é" as one code point would match "e" plus a
        // combining accent.
        EXPECT_EQ(encodeJsonCompact(*decoded.value), encodeJsonCompact(*generic.value));
    } else {
        // Kind, path and message must all agree, so a caller cannot tell from the error which
        // reading refused the document.
        EXPECT_EQ(decoded.error->kind(), generic.error->kind());
        EXPECT_EQ(decoded.error->path(), generic.error->path());
        EXPECT_STREQ(decoded.error->what(), generic.error->what());
    }
}

// The direct reading takes only what the generic one accepts, as the same value byte for byte;
// whatever it hands over, decodeJson reads with the generic reading's value or error.
void expectSameReading(std::string_view text) {
    // The trace is cut at 400 bytes to keep a failure readable, since a pretty-printed snapshot
    // can be far longer.
    SCOPED_TRACE(std::string(text.substr(0, 400)));
    const Reading generic = readingOf(text, decodeJsonDocument<RuleSnapshotEnvelope>);
    // An empty result is no failure here: it means the direct reading declined the document and
    // leaves it to the full decoder below.
    const auto direct = RuleSnapshotDecoder::readDirectly(text);
    if (direct) {
        // The message is built only when the assertion fails, which is when the generic value is
        // missing and its error is therefore set.
        ASSERT_TRUE(generic.value) << "taken directly, refused generically: " << generic.error->what();
        EXPECT_EQ(encodeJsonCompact(*direct), encodeJsonCompact(*generic.value));
    }
    // decodeJson is checked whether or not the direct reading took the text. This call also
    // updates what the decoder remembers, so it affects the next document read.
    expectSameOutcome(readingOf(text, decodeJson<RuleSnapshotEnvelope>), generic);
}

// One rule as an object, from its members in order; "" leaves a member out.
using Members = std::vector<std::pair<std::string, std::string>>;

// Values are raw JSON, so texts carry their own quotes. The order matters: the sharing test
// replaces the id at index 0 and the subject at index 4 by position. Origin and notes are absent,
// so ruleWith appends them.
const Members baseRule = {
    {"id", R"("6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8")"},
    {"enabled", "true"},
    {"name", R"("curl to example.com")"},
    {"action", R"("allow")"},
    {"subject", R"([{"exactExecutable":{"_0":"/usr/bin/curl"}},{"ttyPresent":{"_0":true}}])"},
    {"destination", R"([{"hostnameExact":{"_0":"example.com"}},{"portRange":{"_0":{"lowerBound":1,"upperBound":2}}}])"},
    {"scope", R"("persistent")"},
    {"priority", "5"},
};

// Keys and values are pasted in without escaping or checking, which lets a test write malformed
// members.
std::string objectOf(const Members& members) {
    std::string text = "{";
    for (const auto& [key, value] : members) {
        if (value.empty()) continue;
        // The text starts as a single brace, so a size above 1 means a member has been written.
        // This puts the commas right even when the first members are left out.
        if (text.size() > 1) text += ",";
        text += "\"" + key + "\":" + value;
    }
    return text + "}";
}

// The base rule with `key` set to `value` (appended when the base has no such key).
std::string ruleWith(const std::string& key, const std::string& value) {
    // Works on a copy, so baseRule stays the same for later rows.
    Members members = baseRule;
    bool replaced = false;
    for (auto& member : members) {
        // A known key is replaced where it stands, keeping the member order. An empty value makes
        // objectOf drop the member, so ruleWith("id", "") gives a rule without an id.
        if (member.first == key) {
            member.second = value;
            replaced = true;
        }
    }
    if (!replaced) members.emplace_back(key, value);
    return objectOf(members);
}

// Puts one selector in an array of its own and leaves the other members as in baseRule, so an
// invalid selector is the one thing wrong with the rule.
std::string withSubject(const std::string& selector) { return ruleWith("subject", "[" + selector + "]"); }
std::string withDestination(const std::string& selector) { return ruleWith("destination", "[" + selector + "]"); }

// Takes the elements already joined by commas and without their brackets. An empty text gives an
// empty array, and a broken list such as a good rule followed by ",null" passes through unchanged.
std::string envelopeOf(const std::string& rules) {
    return R"({"generatedAt":"2026-03-01T08:30:05Z","rules":[)" + rules + "]}";
}

TEST(RuleSnapshotDecoder, ReadsWhatTheWritersWriteDirectly) {
    // The generated rules are joined by one that uses thirteen subject and eight destination
    // selectors, and by a default Rule with nothing set.
    RuleSnapshotEnvelope envelope{*parseIso8601("2026-03-01T08:30:05Z"), StoredRuleMix::rules(120)};
    Rule every;
    every.id = *Uuid::parse("6F1C2A3B-4D5E-4F60-8172-93A4B5C6D7E8");
    // The quotes, newline and tab have to be escaped in JSON, so the direct reading must undo
    // escapes to get this name back.
    every.name = Text("Caf\u00e9 \"quoted\"\n\ttab");
    every.action = RuleAction::ask;
    every.scope = RuleScope::session;
    every.origin = RuleOrigin::bootstrap;
    every.priority = -7;
    // A combining accent and a character of four UTF-8 bytes: the text must come back with the
    // same bytes, not in a normalized form.
    every.notes = Text("e\u0301 \xF0\x9F\x94\x92");
    every.subject = {RuleSubject::exactExecutable("/bin/zsh"),
                     RuleSubject::pathGlob("/opt/*/bin/*"),
                     RuleSubject::bundleID("com.example.app"),
                     RuleSubject::signingID("com.example"),
                     RuleSubject::teamID("TEAMID1234"),
                     RuleSubject::cdHash("abcdef"),
                     RuleSubject::processTag(ProcessTag::git),
                     RuleSubject::ancestorBundleID("com.a"),
                     RuleSubject::ancestorSigningID("com.b"),
                     RuleSubject::ancestorProcessTag(ProcessTag::ssh),
                     RuleSubject::cwdPrefix("/home"),
                     RuleSubject::scriptPathSuffix(".py"),
                     RuleSubject::ttyPresent(false)};
    // The ports include 0 and 65535, the ends of the 16-bit range.
    every.destination = {RuleDestination::hostnameExact("a.example"),
                         RuleDestination::hostnameSuffix(".example"),
                         RuleDestination::hostnameGlob("*.example"),
                         RuleDestination::ipCIDR("10.0.0.0/8"),
                         RuleDestination::portExact(65535),
                         RuleDestination::portRange(0, 65535),
                         RuleDestination::transportProtocol(TransportProtocol::udp),
                         RuleDestination::direction(FlowDirection::inbound)};
    envelope.rules.push_back(every);
    envelope.rules.push_back(Rule{});

    // The two layouts differ in whitespace alone, and both must be taken directly and encode back
    // to the same compact text.
    for (const std::string& text : {writeJsonPretty(toJson(envelope)), encodeJsonCompact(envelope)}) {
        const auto direct = RuleSnapshotDecoder::readDirectly(text);
        ASSERT_TRUE(direct);
        EXPECT_EQ(encodeJsonCompact(*direct), encodeJsonCompact(envelope));
        expectSameReading(text);
    }
}

TEST(RuleSnapshotDecoder, AgreesWithTheGenericReadingOnTheFuzzCorpus) {
    const fs::path corpus = fs::path(CORVAGATE_SOURCE_DIR) / "../../fuzz/corpus/rule_snapshot";
    // Stops with a clear failure if the corpus is not there; the directory iterator below would
    // otherwise throw.
    ASSERT_TRUE(fs::is_directory(corpus));
    for (const auto& entry : fs::directory_iterator(corpus)) expectSameReading(platform::readWholeFile(entry.path()));
}

// Each row is read both ways; `direct` says whether the direct reading takes it as it stands.
TEST(RuleSnapshotDecoder, AgreesWithTheGenericReadingOnOddDocuments) {
    const std::string good = objectOf(baseRule);
    const auto rules = [](const std::string& text) { return envelopeOf(text); };
    std::string deep = "1";
    // Wraps the number in 70 arrays. As a member of the root object it is nested one level deeper
    // still, which the direct reading is expected to decline even though the key is unknown.
    for (int level = 0; level < 70; ++level) deep = "[" + deep + "]";
    // A false `direct` says only that readDirectly returns nothing. Whether the document is then
    // accepted or refused is left to the generic reading, which expectSameReading consults for
    // each row.
    const struct {
        const char* label;
        std::string document;
        bool direct;
    } rows[] = {
        {"the base rule", rules(good), true},
        {"no rules", rules(""), true},
        {"unknown keys of every shape",
         R"({"x":[{"y":[1,2.5,null,"s",true]}],"generatedAt":"2026-03-01T08:30:05Z","rules":[)" +
             ruleWith("extra", R"({"a":[{}],"b":-1.5})") + R"(],"z":{}})",
         true},
        {"unknown keys in a selector and its case",
         rules(withSubject(R"({"n":[1],"bundleID":{"_0":"com.x","k":{"_0":1}},"m":null})")), true},
        {"escaped key and text",
         R"({"generatedAt":"2026-03-01T08:30:05Z","rul\u0065s":[)" + ruleWith("name", R"("caf\u00e9 \ud83d\udd12")") +
             "]}",
         true},
        {"null origin and notes", rules(ruleWith("origin", "null") + "," + ruleWith("notes", "null")), true},
        {"smallest and largest priority",
         rules(ruleWith("priority", "-9223372036854775808") + "," + ruleWith("priority", "9223372036854775807")), true},
        {"lower-case id", rules(ruleWith("id", R"("6f1c2a3b-4d5e-4f60-8172-93a4b5c6d7e8")")), true},
        {"not JSON", "{\"generatedAt\":", false},
        {"trailing text", rules(good) + " x", false},
        {"nested too deep in an unknown key", R"({"generatedAt":"2026-03-01T08:30:05Z","rules":[],"x":)" + deep + "}",
         false},
        {"an array at the root", "[]", false},
        {"null at the root", "null", false},
        {"no generatedAt", R"({"rules":[]})", false},
        {"null generatedAt", R"({"generatedAt":null,"rules":[]})", false},
        {"fractional seconds", R"({"generatedAt":"2026-03-01T08:30:05.5Z","rules":[]})", false},
        {"rules an object", R"({"generatedAt":"2026-03-01T08:30:05Z","rules":{}})", false},
        {"no rules key", R"({"generatedAt":"2026-03-01T08:30:05Z"})", false},
        {"repeated rules", R"({"generatedAt":"2026-03-01T08:30:05Z","rules":[1],"rules":[]})", false},
        {"a rule that is null", rules(good + ",null"), false},
        {"a rule that is a number", rules("7"), false},
        {"no id", rules(ruleWith("id", "")), false},
        {"bad id", rules(ruleWith("id", R"("6F1C2A3B")")), false},
        {"enabled as text", rules(ruleWith("enabled", R"("true")")), false},
        {"name a number", rules(ruleWith("name", "1")), false},
        {"unknown action", rules(ruleWith("action", R"("Allow")")), false},
        {"unknown scope", rules(ruleWith("scope", R"("forever")")), false},
        {"unknown origin", rules(ruleWith("origin", R"("robot")")), false},
        {"notes a number", rules(ruleWith("notes", "1")), false},
        {"priority written with a fraction", rules(ruleWith("priority", "1.0")), false},
        {"priority with a fraction", rules(ruleWith("priority", "1.5")), false},
        {"priority too large", rules(ruleWith("priority", "9223372036854775808")), false},
        {"priority as an exponent too large", rules(ruleWith("priority", "1e30")), false},
        {"subject null", rules(ruleWith("subject", "null")), false},
        {"subject an object", rules(ruleWith("subject", "{}")), false},
        {"selector null", rules(withSubject("null")), false},
        {"selector without a case", rules(withSubject(R"({"other":{"_0":"x"}})")), false},
        {"selector with two cases", rules(withSubject(R"({"bundleID":{"_0":"a"},"teamID":{"_0":"b"}})")), false},
        {"a destination case under subject", rules(withSubject(R"({"hostnameExact":{"_0":"a"}})")), false},
        {"case null", rules(withSubject(R"({"bundleID":null})")), false},
        {"case a text", rules(withSubject(R"({"bundleID":"a"})")), false},
        {"case without _0", rules(withSubject(R"({"bundleID":{}})")), false},
        {"_0 null", rules(withSubject(R"({"bundleID":{"_0":null}})")), false},
        {"text payload a number", rules(withSubject(R"({"bundleID":{"_0":1}})")), false},
        {"flag payload a text", rules(withSubject(R"({"ttyPresent":{"_0":"yes"}})")), false},
        {"unknown tag", rules(withSubject(R"({"processTag":{"_0":"emacs"}})")), false},
        {"port too large", rules(withDestination(R"({"portExact":{"_0":65536}})")), false},
        {"port negative", rules(withDestination(R"({"portExact":{"_0":-1}})")), false},
        {"port written with a fraction", rules(withDestination(R"({"portExact":{"_0":443.0}})")), false},
        {"range without upper bound", rules(withDestination(R"({"portRange":{"_0":{"lowerBound":1}}})")), false},
        {"range bound too large", rules(withDestination(R"({"portRange":{"_0":{"lowerBound":1,"upperBound":70000}}})")),
         false},
        {"range a number", rules(withDestination(R"({"portRange":{"_0":5}})")), false},
        {"unknown protocol", rules(withDestination(R"({"transportProtocol":{"_0":"sctp"}})")), false},
        {"unknown direction", rules(withDestination(R"({"direction":{"_0":"up"}})")), false},
        {"repeated id, the last one good", rules(R"({"id":"x",)" + good.substr(1)), false},
        {"repeated id, the last one bad", rules(good.substr(0, good.size() - 1) + R"(,"id":"x"})"), false},
        {"repeated case in a selector", rules(withSubject(R"({"bundleID":{"_0":1},"bundleID":{"_0":"a"}})")), false},
        // The generic reading reports the first failing field in declaration order, not in the text.
        {"two failures", rules(objectOf({{"priority", "\"p\""}, {"id", "1"}})), false},
        {"a later rule fails", rules(good + "," + ruleWith("scope", "1")), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.label);
        // Checks the choice of path separately from the outcome. Without it, a direct reading that
        // declined everything would still agree with the generic one.
        EXPECT_EQ(RuleSnapshotDecoder::readDirectly(row.document).has_value(), row.direct);
        expectSameReading(row.document);
    }
}

// Versions of a document as they might follow one another: rules added, inserted, removed, changed,
// swapped and repeated, then the same elements in odd places and documents broken around them.
std::vector<std::string> versionSteps() {
    std::vector<Rule> rules = StoredRuleMix::rules(12);
    // Brackets, braces, a comma, quotes and a backslash inside a text: a scan for the end of an
    // element must not take them for structure.
    rules[3].name = Text(R"(tricky "]},{" \ name [)");
    // Looks like a nested document with its own rules, but is plain text within a note.
    rules[4].notes = Text("{\"rules\":[]}");
    const auto pretty = [](const std::vector<Rule>& list) {
        return writeJsonPretty(toJson(RuleSnapshotEnvelope{*parseIso8601("2026-03-01T08:30:05Z"), list}));
    };
    const auto element = [](const Rule& rule) { return encodeJsonCompact(rule); };
    // Takes the list by value, so removing an element leaves the caller's version whole for the
    // next steps.
    const auto without = [](std::vector<Rule> list, std::size_t index) {
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(index));
        return list;
    };
    auto added = rules;
    added.push_back(StoredRuleMix::rules(1).front());
    auto inserted = added;
    // Elements from index 5 on move up by one, so an element's position no longer matches the
    // version before.
    inserted.insert(inserted.begin() + 5, StoredRuleMix::rules(1).front());
    auto changed = inserted;
    // Index 7 here is the rule that was at index 6 in the first version, because of the insertion
    // at 5.
    changed[7].priority = 99;
    auto swapped = changed;
    std::swap(swapped[1], swapped[2]);
    auto repeated = swapped;
    // Puts a second copy of the first rule right after it, so two neighbouring elements have the
    // same bytes.
    repeated.insert(repeated.begin() + 1, repeated[0]);
    auto disabled = repeated;
    // Changes the first of the two equal rules; the copy at index 1 keeps the old bytes.
    disabled[0].destination.push_back(RuleDestination::portExact(1));

    // Includes the array's own brackets, so it can be placed under any key. Steps that break the
    // list join the two elements by hand instead.
    const std::string compactRules = "[" + element(rules[0]) + "," + element(rules[1]) + "]";
    // The order is part of the test. Broken documents are followed by good ones, as when the first
    // half of a version comes before a whole one, so a refused document must not spoil the reading
    // after it.
    return {
        pretty(rules),
        pretty(added),
        pretty(inserted),
        pretty(without(inserted, 0)),
        pretty(without(inserted, inserted.size() - 1)),
        pretty(changed),
        pretty(swapped),
        pretty(repeated),
        pretty(disabled),
        pretty({}),
        pretty(rules),
        // The same elements elsewhere than in the root's rules.
        R"({"x":)" + compactRules + R"(,"generatedAt":"2026-03-01T08:30:05Z","rules":[]})",
        R"({"generatedAt":"2026-03-01T08:30:05Z","rules":)" + compactRules + "}",
        R"({"generatedAt":"2026-03-01T08:30:05Z","rules":)" + compactRules + R"(,"x":)" + compactRules + "}",
        R"({"generatedAt":"2026-03-01T08:30:05Z","y":{"rules":)" + compactRules + R"(},"rules":[]})",
        R"({"generatedAt":"2026-03-01T08:30:05Z","rules":)" + compactRules + R"(,"rules":[]})",
        R"({"generatedAt":"2026-03-01T08:30:05Z","rules":)" + compactRules + "}",
        // Broken around elements the decoder has seen.
        R"({"generatedAt":"2026-03-01T08:30:05Z","rules":[)" + element(rules[0]) + " " + element(rules[1]) + "]}",
        R"({"generatedAt":"2026-03-01T08:30:05Z","rules":[)" + element(rules[0]) + "," + element(rules[1]) + "}",
        R"({"generatedAt":"2026-03-01T08:30:05Z","rules":[)" + element(rules[0]) + ",\xEF\xBB\xBF" + element(rules[1]) +
            "]}",
        R"({"generatedAt":"2026-03-01T08:30:05Z","rules":[)" + element(rules[0]) + "," + element(rules[1]) + "]} x",
        R"({"generatedAt":"2026-03-01T08:30:05","rules":)" + compactRules + "}",
        "[" + pretty(rules) + "]",
        R"({"generatedAt":"2026-03-01T08:30:05Z","rules":[)" + element(rules[0]) + "," + element(rules[1]) + ",3]}",
        pretty(rules),
        pretty(rules).substr(0, pretty(rules).size() / 2),
        pretty(added),
    };
}

// The decoder reuses the rules of the last document it read where a new one repeats its elements
// byte for byte. Each step is read after the one before it.
TEST(RuleSnapshotDecoder, ReadsEachNewVersionAsTheGenericReadingDoes) {
    // The decoder's memory outlives each call, so no object is passed along; stepping through the
    // list in order is enough.
    for (const std::string& step : versionSteps()) expectSameReading(step);
}

// A document in memory read in pieces of at most `chunk` bytes, as a file is read, noting how.
class ChunkReader final : public DocumentReader {
public:
    // Keeps a view of the text, so the string must outlive the reader. The tests hold it in a
    // named variable for that reason.
    ChunkReader(std::string_view text, std::size_t chunk) : text_(text), chunk_(chunk) {}

    // Returns fewer bytes than asked when the chunk or the rest of the text is smaller. With 10
    // bytes of text, offset 8, room for 7 and a chunk of 3, it copies min(7, 3, 2) = 2.
    std::size_t readAt(std::uint64_t offset, std::span<char> into) override {
        // Judged by the range asked for, not by what would be delivered: with the limit at 500, a
        // request for 128 bytes at 400 throws because 528 is past it. It comes first, so a failed
        // read changes none of the records.
        if (failAt_ && offset + into.size() > *failAt_) throw std::runtime_error("unreadable");
        // A read that starts before the end of the last one clears the flag for good, since a
        // false value is carried along by the &&.
        forwardOnly_ = forwardOnly_ && offset >= next_;
        // Records the room offered rather than the bytes returned, as this shows how large the
        // caller's window became.
        largestRequest_ = std::max(largestRequest_, into.size());
        // Zero marks the end of the document. The check must precede the subtraction below, which
        // is unsigned and would wrap for an offset past the end.
        if (offset >= text_.size()) return 0;
        const std::size_t count = std::min({into.size(), chunk_, text_.size() - static_cast<std::size_t>(offset)});
        std::memcpy(into.data(), text_.data() + offset, count);
        // Moves on by what was delivered, so after a short read the caller is expected to continue
        // from there.
        next_ = offset + count;
        return count;
    }
    std::uint64_t sizeHint() const override { return text_.size(); }

    // Reads that end at or before this offset still succeed.
    void failAt(std::uint64_t offset) { failAt_ = offset; }
    // Whether every read started where the one before ended: the document was read once, in order.
    bool forwardOnly() const { return forwardOnly_; }
    std::size_t largestRequest() const { return largestRequest_; }

private:
    std::string_view text_;
    std::size_t chunk_;
    // Empty unless failAt was called, and then no read throws.
    std::optional<std::uint64_t> failAt_;
    std::uint64_t next_ = 0;
    bool forwardOnly_ = true;
    std::size_t largestRequest_ = 0;
};

// Read through a window smaller than the document, and than one element, every version reads as
// its whole text does, value or error: elements straddle the window's edges and the reads' ends.
TEST(RuleSnapshotDecoder, ReadsEachVersionThroughAWindowAsTheWholeTextReads) {
    const std::vector<std::string> steps = versionSteps();
    // The rows cover single bytes, chunks smaller than the window, where one fill takes several
    // reads, and chunks larger than it, where the window sets the limit. The last row uses the
    // default window with chunks of 1,048,576 bytes.
    const struct {
        std::size_t window;
        std::size_t chunk;
    } rows[] = {{1, 1},     {7, 3},       {64, 1000},
                {333, 100}, {4096, 4096}, {RuleSnapshotDecoder::defaultWindowSize, 1 << 20}};
    for (const auto& row : rows) {
        SCOPED_TRACE("window " + std::to_string(row.window) + ", reads of " + std::to_string(row.chunk));
        for (const std::string& step : steps) {
            SCOPED_TRACE(step.substr(0, 200));
            const Reading whole = readingOf(step, decodeJsonDocument<RuleSnapshotEnvelope>);
            // A new reader for each step starts at offset 0 again, while the decoder still
            // remembers the step before.
            ChunkReader reader(step, row.chunk);
            // The lambda ignores the text it is given, because the bytes come from the reader;
            // readingOf serves here just to catch the error.
            const Reading windowed =
                readingOf(step, [&](std::string_view) { return RuleSnapshotDecoder::decode(reader, row.window); });
            expectSameOutcome(windowed, whole);
        }
    }
}

// What the writers write is read once, in order, through the window, which stays small, and a new
// version shares the rules it repeats with the one before.
TEST(RuleSnapshotDecoder, ReadsAVersionOnceThroughASmallWindowAndSharesWhatItRepeats) {
    std::vector<Rule> rules = StoredRuleMix::rules(300);
    const auto pretty = [](const std::vector<Rule>& list) {
        return writeJsonPretty(toJson(RuleSnapshotEnvelope{*parseIso8601("2026-03-01T08:30:05Z"), list}));
    };
    const std::string firstText = pretty(rules);
    ChunkReader first(firstText, 1000);
    const RuleSnapshotEnvelope firstRead = RuleSnapshotDecoder::decode(first, 256);
    EXPECT_EQ(firstRead.rules, rules);

    // The list ends with 300 rules again: one changed at 100, one removed at 200 and one appended.
    // Rules after the removal move down by one, so index 250 in the new version was 251 in the
    // old.
    rules[100].priority += 1;
    rules.erase(rules.begin() + 200);
    rules.push_back(StoredRuleMix::rules(1).front());
    const std::string secondText = pretty(rules);
    ChunkReader second(secondText, 1000);
    const RuleSnapshotEnvelope secondRead = RuleSnapshotDecoder::decode(second, 256);
    // Equal lists have equal sizes, so the indexes below are within range.
    ASSERT_EQ(secondRead.rules, rules);
    // Addresses are compared, not values. The first envelope is still alive, so the same address
    // means the same rule object and not memory used again.
    EXPECT_EQ(&secondRead.rules[0], &firstRead.rules[0]);
    EXPECT_EQ(&secondRead.rules[250], &firstRead.rules[251]);
    EXPECT_NE(&secondRead.rules[100], &firstRead.rules[100]);

    for (const ChunkReader* reader : {&first, &second}) {
        EXPECT_TRUE(reader->forwardOnly());
        // Makes the bound below meaningful: the document is more than 24 times as large as the
        // biggest request allowed.
        ASSERT_GT(secondText.size(), 100'000u);
        // The window starts at 256 bytes, so this leaves room for it to grow around a longer
        // element.
        EXPECT_LE(reader->largestRequest(), 4096u) << "the window grows only to hold an element";
    }
}

// Rules naming the same program hold its texts once, whichever way the document is read (the
// second spelling of the key is read whole); texts are shared by their bytes alone, so a text
// canonically equal to another but written otherwise keeps its own bytes.
TEST(RuleSnapshotDecoder, RulesShareTheSubjectTextsTheyRepeatByTheirBytes) {
    // The same name in two spellings: the accented letter takes two bytes in UTF-8 in the first,
    // while the second has a plain "e" and a two-byte combining accent.
    const std::string precomposed = "/Applications/Caf\u00e9.app", decomposed = "/Applications/Cafe\u0301.app";
    const auto ruleNaming = [](const std::string& path) {
        Members members = baseRule;
        // A new id for each rule keeps the two rules with the same path from being identical
        // elements, so sharing must happen at the level of the texts.
        members[0].second = "\"" + Uuid::random().string() + "\"";
        members[4].second = R"([{"exactExecutable":{"_0":")" + path + R"("}},{"signingID":{"_0":"com.example.cafe"}}])";
        return objectOf(members);
    };
    const std::string rules = ruleNaming(precomposed) + "," + ruleNaming(precomposed) + "," + ruleNaming(decomposed);
    // The second key holds a JSON escape for "u", so it names the same member once decoded.
    for (const std::string key : {"rules", "r\\u0075les"}) {
        SCOPED_TRACE(key);
        const auto envelope = decodeJson<RuleSnapshotEnvelope>(R"({"generatedAt":"2026-03-01T08:30:05Z",")" + key +
                                                               R"(":[)" + rules + "]}");
        ASSERT_EQ(envelope.rules.size(), 3u);
        // Returns a reference, so the checks look at the Text held in the envelope and not at a
        // copy.
        const auto subject = [&](std::size_t rule, std::size_t selector) -> const Text& {
            return envelope.rules[rule].subject[selector].text();
        };
        EXPECT_TRUE(subject(1, 0).sharesBytesWith(subject(0, 0)));
        // Rule 2 spells its path differently but has the same signing id, so sharing is decided
        // for each text and not for the subject as a whole.
        EXPECT_TRUE(subject(2, 1).sharesBytesWith(subject(0, 1)));
        // Equality and sharing part ways here: the two paths compare equal yet must not be merged,
        // or one rule would be written back with the other's bytes.
        EXPECT_EQ(subject(2, 0), subject(0, 0));
        EXPECT_FALSE(subject(2, 0).sharesBytesWith(subject(0, 0)));
        EXPECT_EQ(subject(2, 0).str(), "/Applications/Cafe\u0301.app");
        EXPECT_EQ(subject(0, 0).str(), "/Applications/Caf\u00e9.app");
    }
}

// A failure to read passes to the caller, and the next version is still read against the last one
// read whole.
TEST(RuleSnapshotDecoder, AFailureToReadIsThrownAndKeepsTheLastVersion) {
    std::vector<Rule> rules = StoredRuleMix::rules(40);
    const auto compact = [](const std::vector<Rule>& list) {
        return encodeJsonCompact(RuleSnapshotEnvelope{*parseIso8601("2026-03-01T08:30:05Z"), list});
    };
    const std::string firstText = compact(rules);
    ChunkReader first(firstText, 512);
    const RuleSnapshotEnvelope firstRead = RuleSnapshotDecoder::decode(first, 128);

    rules.push_back(StoredRuleMix::rules(1).front());
    const std::string secondText = compact(rules);
    ChunkReader failing(secondText, 512);
    // Halfway lies within the rules, so elements have already been read when the failure comes;
    // they must not replace the remembered version.
    failing.failAt(secondText.size() / 2);
    EXPECT_THROW(RuleSnapshotDecoder::decode(failing, 128), std::runtime_error);

    // Starts over with a fresh reader on the same text, as a caller would when trying again.
    ChunkReader second(secondText, 512);
    const RuleSnapshotEnvelope secondRead = RuleSnapshotDecoder::decode(second, 128);
    ASSERT_EQ(secondRead.rules, rules);
    // Index 39 is the last of the original 40 rules. Sharing it shows that the first version is
    // still the one compared against after the failed read.
    EXPECT_EQ(&secondRead.rules[39], &firstRead.rules[39]);
}

// A new version's envelope holds the last version's unchanged rules themselves, not copies.
TEST(RuleSnapshotDecoder, ANewVersionSharesTheRulesItRepeats) {
    std::vector<Rule> rules = StoredRuleMix::rules(4);
    const auto read = [](const std::vector<Rule>& list) {
        return decodeJson<RuleSnapshotEnvelope>(
            writeJsonPretty(toJson(RuleSnapshotEnvelope{*parseIso8601("2026-03-01T08:30:05Z"), list})));
    };
    const RuleSnapshotEnvelope first = read(rules);
    // Saved before the change, because the last check needs the old value after rules[2] has moved
    // on.
    const std::int64_t priorityBefore = rules[2].priority;
    rules[2].priority = priorityBefore + 1;
    rules.push_back(StoredRuleMix::rules(1).front());
    const RuleSnapshotEnvelope second = read(rules);
    ASSERT_EQ(second.rules, rules);
    EXPECT_EQ(&second.rules[0], &first.rules[0]);
    EXPECT_EQ(&second.rules[1], &first.rules[1]);
    // The rule after the changed one is still shared, so one difference does not end the reuse for
    // the rest of the list.
    EXPECT_EQ(&second.rules[3], &first.rules[3]);
    EXPECT_NE(&second.rules[2], &first.rules[2]);
    // The changed rule is a new object, so an envelope handed out earlier keeps the value it was
    // read with.
    EXPECT_EQ(first.rules[2].priority, priorityBefore);
}

}  // namespace
}  // namespace corvagate

/*
 * Checks the JSON reader and writers through a sample struct whose coder is specialised here, then
 * on plain documents without the struct. Most struct tests start from the same valid text, change
 * one thing in it or in the decoded value, and look at the value read, the kind and path of the
 * error thrown, or the text written. Data passes from text to document to struct and back, so one
 * coder serves both directions. The plain-document tests settle layout, key order, escaping and
 * the nesting limit. No test depends on another having run.
 */
#include "foundation/Json.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace corvagate {

enum class Colour { red, darkBlue };
// Pairs each enumerator with its JSON text. The match is case-sensitive: "darkBlue" reads, while
// "DarkBlue" fails with invalidValue in the failure table below.
template <>
struct RawValueCases<Colour> {
    static constexpr std::array cases{RawValueCase<Colour>{Colour::red, "red"},
                                      RawValueCase<Colour>{Colour::darkBlue, "darkBlue"}};
};

// The field types differ so that each can fail in its own way: range for the integers, format for
// the id and time, an unknown case for the enum, and a bad element inside the list.
struct Sample {
    Uuid id;
    std::uint16_t port = 0;
    std::int32_t pid = 0;
    std::optional<std::string> note;
    Colour colour = Colour::red;
    std::vector<Bytes> tokens;
    Timestamp at;
    double latency = 0;
};

template <>
struct JsonCoder<Sample> {
    // Keys are inserted in the order in which the compact writer must give them, so moving a line
    // here changes the text that the compact test compares.
    static Json encode(const Sample& s) {
        Json j = Json::object();
        j["id"] = toJson(s.id);
        j["port"] = toJson(s.port);
        j["pid"] = toJson(s.pid);
        putOptional(j, "note", s.note);
        j["colour"] = toJson(s.colour);
        j["tokens"] = toJson(s.tokens);
        j["at"] = toJson(s.at);
        j["latency"] = toJson(s.latency);
        return j;
    }
    // A field that can't be read throws out of here, so no half-filled sample reaches the caller.
    // The optional note may be absent and then reads as empty, whereas an absent latency throws
    // missingKey.
    static Sample decode(const JsonIn& in) {
        Sample s;
        s.id = in.get<Uuid>("id");
        s.port = in.get<std::uint16_t>("port");
        s.pid = in.get<std::int32_t>("pid");
        s.note = in.get<std::optional<std::string>>("note");
        s.colour = in.get<Colour>("colour");
        s.tokens = in.get<std::vector<Bytes>>("tokens");
        s.at = in.get<Timestamp>("at");
        s.latency = in.get<double>("latency");
        return s;
    }
};

namespace {

// The lower-case id, the absent note and the extra unknownKey are all relied on by the first test.
// "AAE=" is Base64 for the two bytes 0 and 1.
const char* const validSample = R"({"id":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9","port":443,"pid":-1,
  "colour":"darkBlue","tokens":["AAE="],"at":"2026-03-01T08:30:05Z","latency":1.5,"unknownKey":[1,2]})";

TEST(Json, ReadsTypedValuesAndIgnoresUnknownKeys) {
    const Sample s = decodeJson<Sample>(validSample);
    // The id went in as lower case; equality with upper case here shows that the writing form does
    // not depend on the form read.
    EXPECT_EQ(s.id.string(), "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9");
    EXPECT_EQ(s.port, 443);
    EXPECT_EQ(s.pid, -1);
    EXPECT_FALSE(s.note);
    EXPECT_EQ(s.colour, Colour::darkBlue);
    EXPECT_EQ(s.tokens, (std::vector<Bytes>{{0, 1}}));
    EXPECT_EQ(formatIso8601(s.at), "2026-03-01T08:30:05Z");
}

// Each patch spoils one field of an otherwise valid document, so the error can come from that
// field alone.
TEST(Json, EachFailureNamesItsKindAndPath) {
    struct Case {
        std::string patch;  // merged into the valid sample
        JsonErrorKind kind;
        std::string path;
    };
    // The numbers sit just past a limit: 65536 is one above the largest 16-bit port and 2147483648
    // one above the largest 32-bit pid. In the tokens row the element at index 0 decodes and the
    // one at index 1 does not, hence the path tokens[1]; when the whole value has the wrong type
    // the path stops at tokens.
    const Case cases[] = {
        {R"({"port":null})", JsonErrorKind::nullValue, "port"},
        {R"({"port":"443"})", JsonErrorKind::typeMismatch, "port"},
        {R"({"port":65536})", JsonErrorKind::outOfRange, "port"},
        {R"({"port":-1})", JsonErrorKind::outOfRange, "port"},
        {R"({"port":80.5})", JsonErrorKind::notInteger, "port"},
        {R"({"pid":2147483648})", JsonErrorKind::outOfRange, "pid"},
        {R"({"colour":"DarkBlue"})", JsonErrorKind::invalidValue, "colour"},
        {R"({"id":"not-a-uuid"})", JsonErrorKind::invalidValue, "id"},
        {R"({"tokens":["AAE=","%%%%"]})", JsonErrorKind::invalidValue, "tokens[1]"},
        {R"({"tokens":{}})", JsonErrorKind::typeMismatch, "tokens"},
        {R"({"at":"2026-03-01T08:30:05.5Z"})", JsonErrorKind::invalidValue, "at"},
        {R"({"at":1772353805})", JsonErrorKind::typeMismatch, "at"},
        {R"({"note":7})", JsonErrorKind::typeMismatch, "note"},
    };
    for (const auto& c : cases) {
        Json document = parseJson(validSample);
        // Replaces values key by key at the top level, so the tokens patch swaps the entire array
        // rather than adding to it.
        document.update(parseJson(c.patch));
        try {
            (void)JsonIn(document).as<Sample>();
            // This failure does not end the test, so the remaining rows still run, and the patch
            // in the message tells which row was accepted.
            ADD_FAILURE() << c.patch << " was accepted";
        } catch (const JsonReadError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.patch << ": " << error.what();
            EXPECT_EQ(error.path(), c.path) << c.patch;
        }
    }
}

TEST(Json, MissingKeyAndMalformedText) {
    Json document = parseJson(validSample);
    // Decoding reads latency last, so the other fields must all read well before this error can
    // arise.
    document.erase("latency");
    try {
        (void)JsonIn(document).as<Sample>();
        FAIL();
    } catch (const JsonReadError& error) {
        EXPECT_EQ(error.kind(), JsonErrorKind::missingKey);
        EXPECT_EQ(error.path(), "latency");
    }
    // In turn: no value at all, an unclosed object, a trailing comma, a missing comma, and a
    // string holding a byte that is not UTF-8. They must all arrive as the reader's own error
    // type, not as the library's parse exception.
    for (const char* text : {"", "{", "{\"a\":1,}", "[1 2]", "\"\xFF\""}) {
        try {
            (void)parseJson(text);
            ADD_FAILURE() << text;
        } catch (const JsonReadError& error) {
            EXPECT_EQ(error.kind(), JsonErrorKind::malformed);
        }
    }
    // Well-formed text of the wrong shape throws too: the sample needs an object and gets an
    // array.
    EXPECT_THROW((void)decodeJson<Sample>("[]"), JsonReadError);
}

// The element at index 0 holds a real boolean and reads, so the loop reaches index 1, where a
// string stands in its place. The path then has to carry the index and both inner keys, which
// shows that each step down adds its part.
TEST(Json, NestedPathsCarryIndexesAndKeys) {
    const Json document = parseJson(R"({"outer":[{"inner":{"value":true}},{"inner":{"value":"x"}}]})");
    try {
        for (const auto& element : JsonIn(document).required("outer").elements()) {
            (void)element.required("inner").get<bool>("value");
        }
        FAIL();
    } catch (const JsonReadError& error) {
        EXPECT_EQ(error.path(), "outer[1].inner.value");
    }
}

// The same value is written both ways: compact gives id, port, pid as the coder inserted them,
// pretty gives at before colour and pid before port.
TEST(Json, PrettyWriterSortsKeysCompactKeepsDeclarationOrder) {
    Sample s = decodeJson<Sample>(validSample);
    s.note = "n";
    const std::string compact = encodeJsonCompact(s);
    EXPECT_EQ(compact,
              R"({"id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9","port":443,"pid":-1,"note":"n","colour":"darkBlue",)"
              R"("tokens":["AAE="],"at":"2026-03-01T08:30:05Z","latency":1.5})");
    const std::string pretty = encodeJsonPretty(s);
    // The quotes are part of the search, so it finds the whole key and not the same letters inside
    // a longer word.
    EXPECT_LT(pretty.find("\"at\""), pretty.find("\"colour\""));
    EXPECT_LT(pretty.find("\"pid\""), pretty.find("\"port\""));
    EXPECT_NE(pretty.find("\n  \"id\": \"0A1B2C3D"), std::string::npos);
    EXPECT_EQ(decodeJson<Sample>(pretty).note, "n");
}

// JSON has no notation for NaN or the infinities, so writing throws instead of producing text that
// could not be read back.
TEST(Json, NonFiniteNumbersRefuseToBeWritten) {
    Sample s = decodeJson<Sample>(validSample);
    for (double bad : {std::nan(""), double(INFINITY), -double(INFINITY)}) {
        s.latency = bad;
        EXPECT_THROW((void)encodeJsonCompact(s), JsonWriteError);
        Json raw = Json::object();
        // The bad number sits inside an array in a plain document, so the check has to reach
        // nested values and hold for the pretty writer as well.
        raw["nested"] = Json::array({bad});
        EXPECT_THROW((void)writeJsonPretty(raw), JsonWriteError);
    }
}

TEST(Json, InvalidUtf8IsWrittenAsReplacementCharacter) {
    Json j = Json::object();
    // The literal is split because a hex escape takes every hex digit after it: "\xFFb" would be
    // read as the single escape 0xFFB.
    j["text"] = std::string(
        "a\xFF"
        "b");
    EXPECT_EQ(writeJsonCompact(j),
              "{\"text\":\"a\uFFFD"
              "b\"}");
    EXPECT_NO_THROW((void)writeJsonPretty(j));
}

// A number counts as an integer by its value, not its spelling: 8.0 gives 8 and 1e3 gives 1000,
// while 80.5 in the failure table gives notInteger.
TEST(Json, WholeFloatsReadAsIntegers) {
    const Json document = parseJson(R"({"a":8.0,"b":1e3})");
    EXPECT_EQ(JsonIn(document).get<std::uint16_t>("a"), 8);
    EXPECT_EQ(JsonIn(document).get<std::int64_t>("b"), 1000);
}

}  // namespace
}  // namespace corvagate

namespace corvagate {
namespace {

// Keys sort by their bytes, so "B" (0x42) comes before "a" (0x61) and "é", which starts with 0xC3,
// comes last. Empty objects and arrays stay on one line at any depth, and arrays keep their
// element order.
TEST(Json, PrettyLayoutMatchesSortedIndentedForm) {
    const Json document =
        parseJson(R"({"b":[1,{"z":null,"a":"x\"y"}],"a":{},"c":[],"\u00e9":true,"B":-2.5,"n":{"k":[]}})");
    const std::string expected =
        "{\n"
        "  \"B\": -2.5,\n"
        "  \"a\": {},\n"
        "  \"b\": [\n"
        "    1,\n"
        "    {\n"
        "      \"a\": \"x\\\"y\",\n"
        "      \"z\": null\n"
        "    }\n"
        "  ],\n"
        "  \"c\": [],\n"
        "  \"n\": {\n"
        "    \"k\": []\n"
        "  },\n"
        "  \"\u00e9\": true\n"
        "}";
    EXPECT_EQ(writeJsonPretty(document), expected);
    EXPECT_EQ(writeJsonPretty(parseJson("[]")), "[]");
    EXPECT_EQ(writeJsonPretty(parseJson("7")), "7");
}

}  // namespace
}  // namespace corvagate

namespace corvagate {
namespace {

// The pretty writer gives the bytes of nlohmann's dump(2) of the same document in key-sorted maps,
// for every kind of scalar and for the characters that need escaping.
TEST(Json, PrettyWriterGivesTheBytesOfASortedIndentedDump) {
    Json document = Json::object();
    document["texts"] = Json::array({"plain", "quote\" back\\slash", std::string("\b\f\n\r\t\x01\x1f\x7f", 8),
                                     "caf\xc3\xa9 \xe2\x9c\x93", "bad\xff\xfe tail", ""});
    document["numbers"] = Json::array({0, -1, std::numeric_limits<std::int64_t>::min(),
                                       std::numeric_limits<std::uint64_t>::max(), 1.5, -0.25, 1e300, 3.0});
    document["zeta"] = Json::object({{"b", true}, {"a", false}, {"\xc3\xa9", nullptr}, {"A", Json::object()}});
    document["\x01key"] = Json::array();
    // The library's default type keeps objects sorted by key, so reading the compact text back
    // gives the sorted document to compare with. The invalid bytes in "bad\xff\xfe tail" were
    // already replaced in that text, so the pretty writer must replace them in the same way.
    const nlohmann::json sorted = nlohmann::json::parse(writeJsonCompact(document));
    EXPECT_EQ(writeJsonPretty(document), sorted.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

TEST(Json, NestingDeeperThanTheLimitIsRefusedBeforeTheRestIsRead) {
    // With a tail the brackets are closed, so depth 3 and "1" give [[[1]]]; without one they stay
    // open.
    const auto nested = [](std::size_t depth, std::string_view tail = "") {
        return std::string(depth, '[') + std::string(tail) + std::string(tail.empty() ? 0 : depth, ']');
    };
    EXPECT_NO_THROW((void)parseJson(nested(jsonNestingLimit, "1")));
    // The object counts as a level too: one for it and 63 arrays make exactly the 64 allowed.
    EXPECT_NO_THROW((void)parseJson("{\"a\":" + nested(jsonNestingLimit - 1, "1") + "}"));
    // Unclosed, so only stopping early gives this message rather than "not valid JSON".
    for (const std::string& text :
         {nested(jsonNestingLimit + 1, "1"), nested(4'000'000), "{\"a\":" + nested(jsonNestingLimit, "{}") + "}"}) {
        try {
            (void)parseJson(text);
            // One of the texts is four million characters long, so only its start goes into the
            // message.
            ADD_FAILURE() << text.substr(0, 80);
        } catch (const JsonReadError& error) {
            EXPECT_EQ(error.kind(), JsonErrorKind::malformed);
            EXPECT_EQ(error.message(), "The given data was not valid JSON: nested deeper than 64 levels.");
        }
    }
}

// A repeated key keeps its first place and takes the last value, as before.
TEST(Json, RepeatedKeysKeepTheirFirstPlaceAndTheLastValue) {
    // The key b keeps its place ahead of a but ends with 3, the later of its two values.
    EXPECT_EQ(writeJsonCompact(parseJson(R"({"b":1,"a":2,"b":3})")), R"({"b":3,"a":2})");
}

}  // namespace
}  // namespace corvagate

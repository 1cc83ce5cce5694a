/*
 * Checks that one field list per struct drives JSON reading, compact and pretty writing, and
 * hashing. The sample structs cover required, optional and defaulted fields, nested lists, enums
 * and sets. Most tests decode a JSON text into a struct and compare what comes back out; the error
 * test patches a good text and checks the kind and key path of the exception. PlainTree and
 * SharedTree carry the same keys, so that holding a value through Shared can be shown to change
 * neither text, hash nor errors.
 */
#include "foundation/Fields.hpp"
#include "foundation/JsonPrettyFields.hpp"
#include "foundation/Shared.hpp"

#include <unordered_set>

#include <gtest/gtest.h>

namespace corvagate {

enum class Shade { light, dark };
// Ties each enumerator to its JSON spelling. The match is case-sensitive: "Dark" is expected to
// fail as an invalid value.
template <>
struct RawValueCases<Shade> {
    static constexpr std::array cases{RawValueCase<Shade>{Shade::light, "light"},
                                      RawValueCase<Shade>{Shade::dark, "dark"}};
};

struct Leaf {
    Text label{};
    std::optional<std::uint16_t> port{};
    Timestamp createdAt{};

    friend bool operator==(const Leaf&, const Leaf&) = default;
    // Pairs each JSON key with a member, in writing order. A new member belongs here as well: the
    // defaulted == compares it either way, so one left out would not survive a round trip.
    static constexpr auto fields() {
        return std::tuple{field("label", &Leaf::label), field("port", &Leaf::port),
                          field("createdAt", &Leaf::createdAt)};
    }
};

// Keys deliberately out of alphabetical order, so that the compact form shows list order.
struct Branch {
    std::vector<Leaf> leaves{};
    // Starts as light while the field list below names dark as the default, so a test can tell the
    // reader's default from an untouched member.
    Shade shade = Shade::light;
    std::optional<Text> note{};
    Uuid id{};

    friend bool operator==(const Branch&, const Branch&) = default;
    static constexpr auto fields() {
        return std::tuple{field("zLeaves", &Branch::leaves), defaultedField("shade", &Branch::shade, Shade::dark),
                          field("note", &Branch::note), field("id", &Branch::id)};
    }
};

// The same fields twice: held as plain values, and shared.
struct PlainTree {
    Leaf first{};
    std::optional<Leaf> second{};
    std::vector<Leaf> rest{};

    friend bool operator==(const PlainTree&, const PlainTree&) = default;
    static constexpr auto fields() {
        return std::tuple{field("first", &PlainTree::first), field("second", &PlainTree::second),
                          field("rest", &PlainTree::rest)};
    }
};

// Shared stands in each place a field can hold a value here: directly, inside an optional and as a
// list element.
struct SharedTree {
    Shared<Leaf> first{};
    std::optional<Shared<Leaf>> second{};
    std::vector<Shared<Leaf>> rest{};

    friend bool operator==(const SharedTree&, const SharedTree&) = default;
    static constexpr auto fields() {
        return std::tuple{field("first", &SharedTree::first), field("second", &SharedTree::second),
                          field("rest", &SharedTree::rest)};
    }
};

// Only optionals: written as "{}" when none is there.
struct Sparse {
    std::optional<Text> text{};
    std::optional<std::vector<Leaf>> leaves{};
    std::set<Shade> shades{};

    friend bool operator==(const Sparse&, const Sparse&) = default;
    static constexpr auto fields() {
        return std::tuple{field("text", &Sparse::text), field("leaves", &Sparse::leaves),
                          field("shades", &Sparse::shades)};
    }
};

}  // namespace corvagate

// std::hash has to be specialised outside corvagate, and before unordered_set<Branch> below first
// needs it, so the namespace is closed here and reopened after.
template <>
struct std::hash<corvagate::Branch> : corvagate::FieldHash<corvagate::Branch> {};
template <>
struct std::hash<corvagate::PlainTree> : corvagate::FieldHash<corvagate::PlainTree> {};
template <>
struct std::hash<corvagate::SharedTree> : corvagate::FieldHash<corvagate::SharedTree> {};

namespace corvagate {
namespace {

// Spelled exactly as the compact writer should give it: no spaces, keys in list order, upper-case
// id, and no "note" or second "port". The error cases below use it as their valid starting point.
const char* const branchText = R"({"zLeaves":[{"label":"a","port":443,"createdAt":"2026-03-01T08:30:05Z"},)"
                               R"({"label":"b","createdAt":"1970-01-01T00:00:00Z"}],"shade":"light",)"
                               R"("id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"})";

TEST(Fields, WriteInListOrderLeavingOutAbsentOptionalsAndReadBack) {
    const Branch branch = decodeJson<Branch>(branchText);
    ASSERT_EQ(branch.leaves.size(), 2u);
    EXPECT_EQ(branch.leaves[0].port, 443);
    EXPECT_FALSE(branch.leaves[1].port);
    EXPECT_FALSE(branch.note);
    EXPECT_EQ(encodeJsonCompact(branch), branchText);
    EXPECT_EQ(decodeJson<Branch>(encodeJsonPretty(branch)), branch);
}

TEST(Fields, ReadingIgnoresUnknownKeysAndDefaultsADefaultedField) {
    const Branch branch = decodeJson<Branch>(
        R"({"zLeaves":[],"shade":null,"id":"0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9","extra":{"x":1}})");
    EXPECT_EQ(branch.shade, Shade::dark);
    EXPECT_EQ(decodeJson<Branch>(R"({"zLeaves":[],"id":"0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9"})").shade, Shade::dark);
    // A defaulted field is still written when it holds the default.
    EXPECT_NE(encodeJsonCompact(branch).find(R"("shade":"dark")"), std::string::npos);
}

TEST(Fields, ReadErrorsNameTheKeyPath) {
    struct Case {
        std::string patch;
        JsonErrorKind kind;
        std::string path;
    };
    // Each patch breaks one top-level key. A null is an error for the required id, though the
    // defaulted shade accepts it; 65536 is one more than a 16-bit port can hold. List positions in
    // the path count from 0, so the second leaf is zLeaves[1].
    const Case cases[] = {
        {R"({"id":null})", JsonErrorKind::nullValue, "id"},
        {R"({"shade":"Dark"})", JsonErrorKind::invalidValue, "shade"},
        {R"({"note":1})", JsonErrorKind::typeMismatch, "note"},
        {R"({"zLeaves":[{"label":"a","port":65536,"createdAt":"2026-03-01T08:30:05Z"}]})", JsonErrorKind::outOfRange,
         "zLeaves[0].port"},
        {R"({"zLeaves":[{"label":"a","createdAt":"2026-03-01T08:30:05Z"},{"createdAt":"2026-03-01T08:30:05Z"}]})",
         JsonErrorKind::missingKey, "zLeaves[1].label"},
        // Dates the time point cannot hold are read errors, not a wrapped or undefined value.
        {R"({"zLeaves":[{"label":"a","createdAt":"2263-01-01T00:00:00Z"}]})", JsonErrorKind::invalidValue,
         "zLeaves[0].createdAt"},
        {R"({"zLeaves":[{"label":"a","createdAt":"4052-03-01T08:30:05Z"}]})", JsonErrorKind::invalidValue,
         "zLeaves[0].createdAt"},
    };
    for (const auto& c : cases) {
        Json document = parseJson(branchText);
        // Puts the patch's key over the good one and leaves the others valid, so the error can
        // come from the patched key alone. A patched zLeaves replaces the whole list.
        document.update(parseJson(c.patch));
        try {
            (void)JsonIn(document).as<Branch>();
            ADD_FAILURE() << c.patch << " was accepted";
        } catch (const JsonReadError& error) {
            EXPECT_EQ(error.kind(), c.kind) << c.patch << ": " << error.what();
            EXPECT_EQ(error.path(), c.path) << c.patch;
        }
    }
}

TEST(Fields, HashAgreesWithCanonicalEqualityAndSeesNestedFields) {
    Branch precomposed = decodeJson<Branch>(branchText);
    Branch decomposed = precomposed;
    // The same word in two byte forms: é as one code point, and e followed by a combining accent.
    // Text compares them as equal, so their hashes must agree too, or unordered containers would
    // keep both.
    precomposed.leaves[0].label = "caf\u00e9";
    decomposed.leaves[0].label = "cafe\u0301";
    ASSERT_EQ(precomposed, decomposed);
    EXPECT_EQ(std::hash<Branch>{}(precomposed), std::hash<Branch>{}(decomposed));

    Branch otherPort = precomposed;
    otherPort.leaves[0].port = 444;
    Branch noPort = precomposed;
    noPort.leaves[0].port.reset();
    Branch later = precomposed;
    later.leaves[1].createdAt += std::chrono::seconds(1);
    // Five values go in and four stay, since precomposed and decomposed are equal. The others each
    // differ from them in one nested field: port 444, no port, or a time one second later.
    const std::unordered_set<Branch> set{precomposed, decomposed, otherPort, noPort, later};
    EXPECT_EQ(set.size(), 4u);
}

TEST(Fields, ASharedValueReadsWritesAndHashesAsThePlainValue) {
    const std::string leaf = R"({"label":"a","port":443,"createdAt":"2026-03-01T08:30:05Z"})";
    const std::string other = R"({"label":"cafe\u0301","createdAt":"1970-01-01T00:00:00Z"})";
    for (const std::string& text :
         {R"({"first":)" + leaf + R"(,"second":)" + other + R"(,"rest":[)" + other + "," + leaf + "]}",
          R"({"first":)" + other + R"(,"rest":[]})"}) {
        const PlainTree plain = decodeJson<PlainTree>(text);
        const SharedTree shared = decodeJson<SharedTree>(text);
        EXPECT_EQ(encodeJsonCompact(shared), encodeJsonCompact(plain));
        EXPECT_EQ(encodeJsonPretty(shared), encodeJsonPretty(plain));
        EXPECT_EQ(std::hash<SharedTree>{}(shared), std::hash<PlainTree>{}(plain));
        EXPECT_EQ(decodeJson<SharedTree>(encodeJsonCompact(shared)), shared);
    }

    Json bad = parseJson(R"({"first":)" + leaf + R"(,"rest":[)" + leaf + "," + leaf + "]}");
    // 70000 does not fit the 16-bit port. Both trees must report the same path, with no extra step
    // for the Shared wrapper.
    bad["rest"][1]["port"] = 70000;
    // The unary + turns each lambda into a plain function pointer; without it the two would have
    // different types and could not share one braced list.
    for (const auto& read : {+[](const Json& d) { (void)JsonIn(d).as<PlainTree>(); },
                             +[](const Json& d) { (void)JsonIn(d).as<SharedTree>(); }}) {
        try {
            read(bad);
            ADD_FAILURE() << "accepted";
        } catch (const JsonReadError& error) {
            EXPECT_EQ(error.path(), "rest[1].port");
            EXPECT_EQ(error.kind(), JsonErrorKind::outOfRange);
        }
    }
}

TEST(Fields, ASharedValueIsEqualByValueAndItsCopiesShareIt) {
    // Two separate values with canonically equal labels: equal by ==, yet not sharing. Equality
    // must therefore look at the values when the two do not share one.
    const Shared<Leaf> precomposed = Leaf{Text("caf\u00e9"), 443, {}};
    const Shared<Leaf> decomposed = Leaf{Text("cafe\u0301"), 443, {}};
    EXPECT_EQ(precomposed, decomposed);
    EXPECT_FALSE(precomposed.sharesValueWith(decomposed));
    // The extra parentheses keep the commas inside the braces from being read as macro argument
    // separators.
    EXPECT_EQ(precomposed, (Leaf{Text("cafe\u0301"), 443, {}}));
    EXPECT_NE(precomposed, (Leaf{Text("caf\u00e9"), 444, {}}));
    EXPECT_NE(precomposed, (Shared<Leaf>{Leaf{Text("caf\u00e9"), std::nullopt, {}}}));

    const SharedTree tree{precomposed, decomposed, {decomposed, precomposed}};
    const SharedTree copy = tree;
    EXPECT_TRUE(copy.first.sharesValueWith(precomposed));
    // The same address shows that copying the tree made no new Leaf.
    EXPECT_EQ(&*copy.first, &*precomposed);
    EXPECT_TRUE(copy.second->sharesValueWith(decomposed));
    EXPECT_TRUE(copy.rest[1].sharesValueWith(precomposed));
    EXPECT_EQ(copy, tree);
}

// The text written straight from the field list is the generic pretty writer's, at any depth.
TEST(Fields, PrettyTextFromTheFieldsIsTheGenericWritersText) {
    const Timestamp when{std::chrono::seconds(1'772'353'805)};
    const Leaf plain{Text("a"), 443, when};
    // Mixes what a JSON writer has to escape or repair: a tab, quotes, a backslash, a control
    // character, a non-ASCII letter and a byte that is not valid UTF-8. The space after \x01
    // matters, because a hex escape takes in all hex digits that follow, and c, a and f are such
    // digits.
    const Leaf odd{Text("tab\t \"quoted\" back\\slash \x01 caf\u00e9 bad\xff"), std::nullopt, when};
    const Branch full{{plain, odd}, Shade::light, Text("note"), Uuid{}};
    const Branch bare{{}, Shade::dark, std::nullopt, Uuid{}};
    const SharedTree shared{plain, std::nullopt, {odd, plain}};
    // Covers absent fields, then fields that are present but empty, then filled ones. The set
    // orders its elements by enumerator value, so light comes before dark whatever the order given
    // here.
    const std::vector<Sparse> sparse{Sparse{}, Sparse{Text(""), std::vector<Leaf>{}, {}},
                                     Sparse{std::nullopt, std::vector<Leaf>{odd}, {Shade::dark, Shade::light}}};

    // Depth 0 is a value at the top of a document; depth 3 checks that nested lines and closing
    // brackets start from the depth passed in.
    for (const std::size_t depth : {std::size_t{0}, std::size_t{3}}) {
        SCOPED_TRACE(depth);
        const auto check = [depth](const auto& value) {
            // Both strings start with text already in them, so a writer that replaced its output
            // instead of appending to it would be noticed.
            std::string direct = "prefix";
            appendJsonPrettyValue(value, depth, direct);
            std::string generic = "prefix";
            appendJsonPretty(toJson(value), depth, generic);
            EXPECT_EQ(direct, generic);
        };
        check(full);
        check(bare);
        check(shared);
        for (const Sparse& each : sparse) check(each);
        // Lists at the top level, one filled and one empty, must match as well.
        check(std::vector<Branch>{full, bare});
        check(std::vector<Branch>{});
    }
}

}  // namespace
}  // namespace corvagate

/*
 * Checks the process identity and process node types: their enumeration texts, their JSON form,
 * the way reading fails, and their equality and hashing. Two builders supply the input, one
 * identity with its optional fields unset and one node with its fields filled, and the tests alter
 * a copy or its JSON before reading it back. Expected failures go through readFailure, which hands
 * back the error so that its kind and path can be compared. The last test ties the filled node to
 * a stored document, so a change to that builder must be matched there.
 */
#include <numeric>
#include <string>
#include <unordered_set>

#include <gtest/gtest.h>

#include "ModelTestSupport.hpp"
#include "core-models/ProcessNode.hpp"

namespace corvagate {
namespace {

using testing::fixture;
using testing::readFailure;
using testing::roundTripped;

// Fills the token with consecutive bytes from first on, so token(0) holds 0 to 31, token(32) holds
// 32 to 63 and token(96) holds 96 to 127. Tokens started 32 apart share no byte, which makes a
// mixed-up field show.
AuditToken token(std::uint8_t first, std::size_t length = 32) {
    AuditToken bytes(length);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

// The parse result is dereferenced unchecked, so the text must be a valid timestamp.
Timestamp at(const char* text) { return *parseIso8601(text); }

ProcessIdentity minimalIdentity() {
    return ProcessIdentity{
        .pid = 4242,
        .auditToken = token(0),
        .executablePath = "/usr/bin/git",
        .argv = {},
        .launchTime = at("2026-03-01T08:30:05Z"),
    };
}

// The children are listed in descending order, token(96) before token(0), so code that sorted them
// would break the golden test. The parent token appears both in the identity and in the node, as
// two separate fields.
ProcessNode fullNode() {
    return ProcessNode{
        .identity =
            {
                .pid = 4242,
                .auditToken = token(0),
                .executablePath = "/bin/zsh",
                .bundleID = "com.example.Terminal",
                .signingID = "com.apple.zsh",
                .teamID = "ABCDE12345",
                .cdHash = "0123456789abcdef0123456789abcdef01234567",
                .userID = 501,
                .tty = "/dev/ttys003",
                .cwd = "/home/dev/project",
                .argv = {"-zsh", "-c", "./gradlew build"},
                .scriptPath = "/home/dev/project/gradlew",
                .parentAuditToken = token(32),
                .responsibleAuditToken = token(64),
                .launchTime = at("2026-03-01T08:30:05Z"),
            },
        .tags = {ProcessTag::shell, ProcessTag::terminal},
        .parentAuditToken = token(32),
        .childAuditTokens = {token(96), token(0)},
        .state = ProcessState::exited,
    };
}

TEST(ProcessEnumerations, CasesAndRawTextsInDeclarationOrder) {
    const auto tags = allCases<ProcessTag>();
    std::vector<std::string> names;
    for (ProcessTag tag : tags) names.emplace_back(rawValue(tag));
    EXPECT_EQ(names, (std::vector<std::string>{"terminal", "warp", "gradleWrapper", "gradleDaemon", "javaGradle",
                                               "shell", "node", "python", "git", "ssh"}));
    EXPECT_EQ(allCases<ProcessState>(), (std::array{ProcessState::running, ProcessState::exited}));
    // Raw texts match by exact case: a capital R or a small w is enough to find no case.
    EXPECT_EQ(fromRawValue<ProcessState>("Running"), std::nullopt);
    EXPECT_EQ(fromRawValue<ProcessTag>("gradlewrapper"), std::nullopt);
    EXPECT_EQ(fromRawValue<ProcessTag>("gradleWrapper"), ProcessTag::gradleWrapper);
}

TEST(ProcessIdentity, AbsentOptionalsAreLeftOut) {
    const Json json = toJson(minimalIdentity());
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    // The comparison covers order as well as presence, so the JSON object must keep its insertion
    // order. argv is empty yet still written, since an empty list is a value and not an absence.
    EXPECT_EQ(keys, (std::vector<std::string>{"pid", "auditToken", "executablePath", "argv", "launchTime"}));
    EXPECT_EQ(json["launchTime"], "2026-03-01T08:30:05Z");
    EXPECT_EQ(roundTripped(minimalIdentity()), minimalIdentity());
    EXPECT_EQ(roundTripped(fullNode().identity), fullNode().identity);
}

TEST(ProcessIdentity, TokenLengthIsNotChecked) {
    ProcessIdentity identity = minimalIdentity();
    identity.auditToken = AuditToken(31, 0xff);
    identity.parentAuditToken = AuditToken{};
    // 31 bytes make ten groups of three and one byte over: forty slashes for the groups, then /w==
    // for the last 0xff.
    EXPECT_EQ(toJson(identity)["auditToken"], "/////////////////////////////////////////w==");
    EXPECT_EQ(roundTripped(identity), identity);
}

TEST(ProcessIdentity, ReadingChecksRangesTypesAndEncodings) {
    const std::string base = encodeJsonCompact(minimalIdentity());
    // Parses the base text afresh on each call, so one replaced member does not carry over to the
    // next case. The value is itself JSON text, which is why string values below bring their own
    // quotes.
    auto with = [&](const char* key, const char* value) {
        Json object = Json::parse(base);
        object[key] = Json::parse(value);
        return writeJsonCompact(object);
    };
    EXPECT_EQ(decodeJson<ProcessIdentity>(with("userID", "null")).userID, std::nullopt);
    EXPECT_EQ(decodeJson<ProcessIdentity>(with("userID", "4294967295")).userID, 4294967295u);
    // The lowest 32-bit value is spelt as a subtraction because 2147483648 does not fit a 32-bit
    // int.
    EXPECT_EQ(decodeJson<ProcessIdentity>(with("pid", "-2147483648")).pid, -2147483647 - 1);
    EXPECT_EQ(decodeJson<ProcessIdentity>(with("argv", "[]")).argv, std::vector<Text>{});

    struct Case {
        const char* key;
        const char* value;
        JsonErrorKind kind;
    };
    // The large numbers lie just past the limits: 4294967296 is one above the highest userID read
    // above, and 2147483648 is one above the highest pid. "AAE" uses valid base64 letters but
    // lacks the padding that would make four characters.
    const Case cases[] = {
        {"userID", "-1", JsonErrorKind::outOfRange},
        {"userID", "4294967296", JsonErrorKind::outOfRange},
        {"pid", "2147483648", JsonErrorKind::outOfRange},
        {"pid", "1.5", JsonErrorKind::notInteger},
        {"auditToken", R"("not base64!")", JsonErrorKind::invalidValue},
        {"parentAuditToken", R"("AAE")", JsonErrorKind::invalidValue},
        {"launchTime", R"("yesterday")", JsonErrorKind::invalidValue},
        {"argv", R"(["a", 1])", JsonErrorKind::typeMismatch},
        {"bundleID", "42", JsonErrorKind::typeMismatch},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(readFailure<ProcessIdentity>(with(c.key, c.value)).kind(), c.kind) << c.key << " " << c.value;
    }
    for (const char* key : {"pid", "auditToken", "executablePath", "argv", "launchTime"}) {
        Json object = Json::parse(base);
        object.erase(key);
        EXPECT_EQ(readFailure<ProcessIdentity>(writeJsonCompact(object)).kind(), JsonErrorKind::missingKey) << key;
    }
}

TEST(ProcessNode, RepeatedTagsCollapseIntoTheSet) {
    Json object = toJson(fullNode());
    object["tags"] = Json::array({"shell", "shell", "terminal"});
    const ProcessNode node = decodeJson<ProcessNode>(writeJsonCompact(object));
    EXPECT_EQ(node.tags, (std::set<ProcessTag>{ProcessTag::shell, ProcessTag::terminal}));
    EXPECT_EQ(toJson(node)["tags"].size(), 2u);
}

TEST(ProcessNode, ReadingFailsOnUnknownTagOrState) {
    Json object = toJson(fullNode());
    object["state"] = "Running";
    EXPECT_EQ(readFailure<ProcessNode>(writeJsonCompact(object)).path(), "state");
    // Start again from a good node, or the bad state left in the object could be the failure
    // reported instead of the tag.
    object = toJson(fullNode());
    object["tags"] = Json::array({"shell", "zsh"});
    const JsonReadError error = readFailure<ProcessNode>(writeJsonCompact(object));
    EXPECT_EQ(error.kind(), JsonErrorKind::invalidValue);
    // The index counts from zero and points at zsh, the element that failed, past the valid shell.
    EXPECT_EQ(error.path(), "tags[1]");
    object = toJson(fullNode());
    object.erase("childAuditTokens");
    EXPECT_EQ(readFailure<ProcessNode>(writeJsonCompact(object)).kind(), JsonErrorKind::missingKey);
}

TEST(ProcessNode, EqualityIgnoresTagOrderButNotChildOrder) {
    ProcessNode a = fullNode();
    ProcessNode b = fullNode();
    a.tags = {ProcessTag::terminal, ProcessTag::shell, ProcessTag::git};
    b.tags.clear();
    b.tags.insert(ProcessTag::git);
    b.tags.insert(ProcessTag::shell);
    b.tags.insert(ProcessTag::terminal);
    EXPECT_EQ(a, b);
    EXPECT_EQ(std::hash<ProcessNode>{}(a), std::hash<ProcessNode>{}(b));

    ProcessNode reordered = a;
    std::swap(reordered.childAuditTokens[0], reordered.childAuditTokens[1]);
    EXPECT_NE(a, reordered);
    ProcessNode otherTime = a;
    // One millisecond is enough to tell two nodes apart, so comparison must not round to whole
    // seconds.
    otherTime.identity.launchTime += std::chrono::milliseconds(1);
    EXPECT_NE(a, otherTime);
    ProcessNode precomposed = a;
    // The same word in two UTF-8 spellings, one code point against e plus a combining accent. They
    // compare as equal, so the hashes must agree too.
    precomposed.identity.cwd = "/home/caf\xC3\xA9";
    ProcessNode decomposed = a;
    decomposed.identity.cwd = "/home/cafe\xCC\x81";
    EXPECT_EQ(precomposed, decomposed);
    EXPECT_EQ(std::hash<ProcessNode>{}(precomposed), std::hash<ProcessNode>{}(decomposed));

    // Three remain of five: a with b, reordered alone, and the two spellings of cwd together.
    std::unordered_set<ProcessNode> nodes{a, b, reordered, precomposed, decomposed};
    EXPECT_EQ(nodes.size(), 3u);
}

TEST(ProcessNode, GoldenForm) {
    const std::string golden = fixture("process-node.json");
    EXPECT_EQ(encodeJsonPretty(fullNode()), golden);
    EXPECT_EQ(decodeJson<ProcessNode>(golden), fullNode());
}

}  // namespace
}  // namespace corvagate

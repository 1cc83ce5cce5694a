/*
 * Checks the three ways a node is shortened, by argument bytes, by document bytes and down to its
 * identity, and holds the byte counts against the text the pretty printer really produces. Two
 * measures are in play: argument bytes count each argument with its NUL, document bytes count its
 * JSON form with escapes and layout. The closing element speaks in argument bytes whichever
 * measure made the cut. Results are compared as whole nodes, so a change to an unrelated member
 * fails too.
 */
#include "process-tagging/ObservedProcessNode.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "foundation/JsonPrettyPieces.hpp"

namespace corvagate {
namespace {

// A node with every member set, so that one left behind by the cut shows.
ProcessNode fullNode(std::vector<Text> argv) {
    ProcessNode node;
    node.identity.pid = 41;
    node.identity.auditToken = AuditToken(32, 4);
    node.identity.executablePath = "/usr/bin/java";
    node.identity.bundleID = "com.example.bundle";
    node.identity.signingID = "signer";
    node.identity.teamID = "team";
    node.identity.cdHash = "0123456789abcdef0123456789abcdef01234567";
    node.identity.userID = 1000;
    node.identity.tty = "/dev/pts/1";
    node.identity.cwd = "/home/u";
    node.identity.argv = std::move(argv);
    node.identity.scriptPath = "/home/u/run.sh";
    node.identity.parentAuditToken = AuditToken(32, 3);
    node.identity.responsibleAuditToken = AuditToken(32, 2);
    node.identity.launchTime = Timestamp(std::chrono::seconds(1'700'000'000));
    node.tags = {ProcessTag::shell};
    // The parent's token is held here as well as in the identity, with the same value in both
    // places; identityOnly is expected to keep both.
    node.parentAuditToken = AuditToken(32, 3);
    node.childAuditTokens = {AuditToken(32, 5), AuditToken(32, 6)};
    node.state = ProcessState::exited;
    return node;
}

std::vector<Text> repeated(std::size_t count, const char* each) { return std::vector<Text>(count, Text(each)); }

std::vector<Text> followedBy(std::vector<Text> arguments, const char* last) {
    arguments.emplace_back(last);
    return arguments;
}

// Cut to 16 bytes, each argument counted with its NUL, as execArguments counts them.
TEST(ObservedProcessNode, ArgumentsPastALimitAreCutWithTheElementThatSaysSoAndNothingElseChanges) {
    constexpr std::size_t limit = 16;
    // The sizes follow from the NULs. In the second case "/bin/sh" takes 8 and "-c" 3, which
    // leaves 5 of the 16 for "echo "; with "echo hi" at 8 the whole is 19. In the third, 14 are
    // used and 2 remain, but "x" and half of the two-byte character would split it, so only "x"
    // stays and 15 are kept. The last case lacks the closing bracket, so it counts as an ordinary
    // argument: 17 + 34 = 51.
    const struct {
        const char* name;
        std::vector<Text> argv;
        std::optional<std::vector<Text>> kept;  // unset: the node fits as it is
    } cases[] = {
        {"filling the limit exactly", {"0123456789abcde"}, std::nullopt},
        {"one byte more, the crossing argument cut",
         {"/bin/sh", "-c", "echo hi"},
         std::vector<Text>{"/bin/sh", "-c", "echo ", "[arguments cut after 16 of 19 bytes]"}},
        {"cut before a character that does not fit whole",
         {"0123456789abc", "x\xc3\xa9"},
         std::vector<Text>{"0123456789abc", "x", "[arguments cut after 15 of 18 bytes]"}},
        {"many empty ones", repeated(100, ""), followedBy(repeated(16, ""), "[arguments cut after 16 of 100 bytes]")},
        {"cut before, keeping the whole its element names",
         followedBy(repeated(20, "a"), "[arguments cut after 65536 of 600040 bytes]"),
         followedBy(repeated(8, "a"), "[arguments cut after 16 of 600040 bytes]")},
        {"cut before, the rest within the limit", {"a", "[arguments cut after 65536 of 600040 bytes]"}, std::nullopt},
        {"an argument that only looks like the element",
         {"0123456789abcdef", "[arguments cut after 1 of 2 bytes"},
         std::vector<Text>{"0123456789abcdef", "[arguments cut after 16 of 51 bytes]"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProcessNode node = fullNode(c.argv);
        const std::optional<ProcessNode> cut = ObservedProcessNode::withArgumentsWithin(node, limit);
        // Must hold before going on, because the comparison below dereferences both optionals.
        ASSERT_EQ(cut.has_value(), c.kept.has_value());
        if (!cut) continue;
        ProcessNode expected = node;
        expected.identity.argv = *c.kept;
        EXPECT_EQ(*cut, expected);
    }
}

// What an argument adds to a node's text in the snapshot's list of nodes is what the budget counts
// for it, escapes included; and a node cut to a number of those bytes keeps the arguments that fit.
TEST(ObservedProcessNode, AnArgumentsDocumentBytesAreWhatItAddsToTheNodesTextAndCutsByThem) {
    constexpr std::size_t nodeArrayDepth = 2;  // {"graph": {"nodes": [node]}}
    // The samples cover an empty text, plain and multi-byte characters, short escapes and control
    // bytes. The space before "bell" ends the hex escape, which would otherwise take in the "b"
    // and "e" as digits.
    for (const char* argument : {"", "a", "caf\xc3\xa9", "quote\" back\\ tab\t", "\x01\x1f bell"}) {
        // Both lists are non-empty, so the brackets and the first argument cancel out and the
        // difference is one element with its separator and indentation.
        const std::size_t with = prettyArrayElement(fullNode({"java", argument}), nodeArrayDepth).size();
        const std::size_t without = prettyArrayElement(fullNode({"java"}), nodeArrayDepth).size();
        EXPECT_EQ(ObservedProcessNode::argumentDocumentBytes(argument), with - without) << argument;
    }

    const std::size_t each = ObservedProcessNode::argumentDocumentBytes("ab");
    const ProcessNode node = fullNode(repeated(4, "ab"));
    EXPECT_EQ(ObservedProcessNode::withArgumentsInDocumentBytes(node, 4 * each), std::nullopt);
    // One byte short of three arguments leaves room for two. Each "ab" counts 3 with its NUL, so
    // the element reads 6 of 12 although the limit was given in document bytes.
    const auto cut = ObservedProcessNode::withArgumentsInDocumentBytes(node, 3 * each - 1);
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->identity.argv, followedBy(repeated(2, "ab"), "[arguments cut after 6 of 12 bytes]"));
    // The two arguments left fill the limit exactly and the closing element is not charged against
    // it; if it were, cutting an already cut node again would keep shrinking it.
    EXPECT_EQ(ObservedProcessNode::withArgumentsInDocumentBytes(*cut, 2 * each), std::nullopt) << "already cut";
}

// What a user's budget is charged for a node is at least what the node's text takes in the
// document, each child in its list included, and little more; a node with its identity alone keeps
// its tokens and links and none of its texts.
TEST(ObservedProcessNode, DocumentBytesCoverTheNodesTextAndAnIdentityOnlyNodeKeepsNoText) {
    constexpr std::size_t nodeArrayDepth = 2;  // {"graph": {"nodes": [node]}}
    // Each of these bytes becomes a six-byte escape, so 300 of them take 1800 in the document; a
    // count of raw lengths would fall far short.
    const std::string control(300, '\x01');
    ProcessNode bare;
    bare.identity.auditToken = AuditToken(32, 1);
    ProcessNode controlBytes = fullNode({"java", control, "quote\" tab\t"});
    controlBytes.identity.executablePath = Text("/tmp/" + control + "/java");
    controlBytes.identity.cwd = Text("/tmp/" + control);
    controlBytes.identity.scriptPath = Text("/tmp/" + control + "/run.sh");
    controlBytes.tags = {ProcessTag::terminal, ProcessTag::gradleWrapper, ProcessTag::shell};
    ProcessNode longToken = fullNode({});
    longToken.identity.auditToken = AuditToken(100, 7);
    longToken.state = ProcessState::running;
    // The nodes range from one with almost nothing set to ones with long escaped texts, a longer
    // token and no arguments, so a member counted only when present, or left out of the count,
    // shows in one of them.
    for (const ProcessNode& node : {fullNode({"java"}), fullNode({}), bare, controlBytes, longToken,
                                    ObservedProcessNode::identityOnly(controlBytes)}) {
        ProcessNode childless = node;
        // documentBytes leaves the list of children out, so the text it is held against must have
        // none.
        childless.childAuditTokens.clear();
        const std::size_t text = prettyArrayElement(childless, nodeArrayDepth).size();
        const std::size_t charged = ObservedProcessNode::documentBytes(node);
        // The lower bound is the one a budget depends on: a charge below the real text would let
        // the document outgrow it. The 64 spare bytes allow for numbers counted at their longest.
        EXPECT_GE(charged, text) << prettyArrayElement(node, nodeArrayDepth);
        EXPECT_LE(charged, text + 64) << prettyArrayElement(node, nodeArrayDepth);
        // What the children add to the text is the difference between the node with and without
        // them, and it must be covered by the per-child charge times their number. The bare node
        // has none, so both sides are zero.
        EXPECT_LE(prettyArrayElement(node, nodeArrayDepth).size() - text,
                  node.childAuditTokens.size() * ObservedProcessNode::childDocumentBytes());
    }

    const ProcessNode kept = ObservedProcessNode::identityOnly(fullNode({"java", "-jar"}));
    // Members not set below keep their defaults, so a path, hash, identifier, terminal, script or
    // tag that survived would make the comparison fail.
    ProcessNode expected;
    expected.identity.pid = 41;
    expected.identity.auditToken = AuditToken(32, 4);
    expected.identity.userID = 1000;
    // "java" and "-jar" take 5 bytes each with their NULs, which gives the whole of 10.
    expected.identity.argv = {"[arguments cut after 0 of 10 bytes]"};
    expected.identity.parentAuditToken = AuditToken(32, 3);
    expected.identity.responsibleAuditToken = AuditToken(32, 2);
    expected.identity.launchTime = Timestamp(std::chrono::seconds(1'700'000'000));
    expected.parentAuditToken = AuditToken(32, 3);
    expected.childAuditTokens = {AuditToken(32, 5), AuditToken(32, 6)};
    expected.state = ProcessState::exited;
    EXPECT_EQ(kept, expected);
    // With no arguments there is nothing to cut, so no element is added.
    EXPECT_EQ(ObservedProcessNode::identityOnly(fullNode({})).identity.argv, std::vector<Text>{});
    // A list cut before keeps the whole of 70000 that its element names; counting the two elements
    // present would lose the original size.
    EXPECT_EQ(
        ObservedProcessNode::identityOnly(fullNode({"a", "[arguments cut after 2 of 70000 bytes]"})).identity.argv,
        std::vector<Text>{"[arguments cut after 0 of 70000 bytes]"});
}

}  // namespace
}  // namespace corvagate

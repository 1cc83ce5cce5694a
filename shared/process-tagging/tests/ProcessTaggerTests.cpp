/*
 * Runs ProcessTagger over a table of made-up processes and checks the tags and confidences it
 * gives each one. Each TaggerCase goes through nodeFor to become a ProcessNode, tag turns that
 * into a TaggedProcess, and both halves of the result are compared with what the case expects. A
 * second test feeds in a node that already carries tags, to fix how old tags and new confidences
 * live side by side. The table's cases share nothing but one const tagger.
 */
#include "process-tagging/ProcessTagger.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvagate {
namespace {

// One row of the table. The fields after the path have defaults, so a row spells out just the
// inputs its rule looks at; designated initializers must name them in the order declared here.
struct TaggerCase {
    const char* label;
    std::string executablePath;
    std::vector<Text> argv = {};
    std::optional<Text> bundleID = std::nullopt;
    std::optional<Text> signingID = std::nullopt;
    std::optional<Text> scriptPath = std::nullopt;
    std::optional<Text> cwd = std::nullopt;
    // Compared for equality, so a missing tag, an extra tag and a wrong confidence all fail. Left
    // empty, it demands that the tagger finds nothing, as with "/bin/dash".
    std::map<ProcessTag, double> expected = {};
};

ProcessNode nodeFor(const TaggerCase& c) {
    ProcessNode node;
    // The pid and audit token are the same for every row, so differences between results can only
    // come from the fields a row sets.
    node.identity.pid = 42;
    node.identity.auditToken = AuditToken(32, 7);
    node.identity.executablePath = c.executablePath;
    node.identity.argv = c.argv;
    node.identity.bundleID = c.bundleID;
    node.identity.signingID = c.signingID;
    node.identity.scriptPath = c.scriptPath;
    node.identity.cwd = c.cwd;
    return node;
}

// Taken from the tagger itself, so changing a constant there needs no edit in the table. The shell
// rows write 1.0 outright instead.
constexpr double warp = ProcessTagger::warpConfidence;
constexpr double terminal = ProcessTagger::terminalConfidence;
constexpr double gradleWrapper = ProcessTagger::gradleWrapperConfidence;
constexpr double gradleDaemon = ProcessTagger::gradleDaemonConfidence;
constexpr double javaGradle = ProcessTagger::javaGradleConfidence;

TEST(ProcessTagger, NameRulesFindTheirTagsWithTheirConfidences) {
    // Several rows mark the two sides of a boundary: "/tmp/gradlew.bat" counts as a wrapper
    // argument while a bare "gradlew.bat" does not, and java under .gradle is tagged while javac
    // is not. A rule that starts to match too loosely shows up in the row that expects nothing.
    const std::vector<TaggerCase> cases = {
        {.label = "plain zsh", .executablePath = "/bin/zsh", .expected = {{ProcessTag::shell, 1.0}}},
        {.label = "bash", .executablePath = "/bin/bash", .expected = {{ProcessTag::shell, 1.0}}},
        {.label = "sh", .executablePath = "/bin/sh", .expected = {{ProcessTag::shell, 1.0}}},
        {.label = "fish", .executablePath = "/usr/local/bin/fish", .expected = {{ProcessTag::shell, 1.0}}},
        {.label = "shell name must be whole: dash", .executablePath = "/bin/dash"},
        {.label = "shell name must be whole: zsh5", .executablePath = "/bin/zsh5"},
        {.label = "upper-case shell name", .executablePath = "/bin/BASH", .expected = {{ProcessTag::shell, 1.0}}},
        {.label = "iTerm2",
         .executablePath = "/Applications/iTerm.app/Contents/MacOS/iTerm2",
         .expected = {{ProcessTag::terminal, terminal}}},
        {.label = "Terminal",
         .executablePath = "/System/Applications/Utilities/Terminal.app/Contents/MacOS/Terminal",
         .expected = {{ProcessTag::terminal, terminal}}},
        {.label = "terminal by bundle",
         .executablePath = "/opt/x/emu",
         .bundleID = Text("com.example.MyTerminal"),
         .expected = {{ProcessTag::terminal, terminal}}},
        {.label = "signing is not consulted for terminal",
         .executablePath = "/opt/x/emu",
         .signingID = Text("com.apple.Terminal")},
        {.label = "warp by signing",
         .executablePath = "/opt/x/stable",
         .signingID = Text("dev.Warp.Warp-Stable"),
         .expected = {{ProcessTag::warp, warp}}},
        {.label = "warp by name",
         .executablePath = "/Applications/Warp.app/Contents/MacOS/Warp",
         .expected = {{ProcessTag::warp, warp}}},
        {.label = "warp by bundle, terminal by bundle",
         .executablePath = "/opt/x/emu",
         .bundleID = Text("dev.warp.WarpTerminal"),
         .expected = {{ProcessTag::warp, warp}, {ProcessTag::terminal, terminal}}},
        {.label = "gradlew by name is also a daemon by name",
         .executablePath = "/work/app/gradlew",
         .expected = {{ProcessTag::gradleWrapper, gradleWrapper}, {ProcessTag::gradleDaemon, gradleDaemon}}},
        {.label = "argument ending in gradlew",
         .executablePath = "/bin/sh",
         .argv = {"sh", "./gradlew", "build"},
         .expected = {{ProcessTag::shell, 1.0}, {ProcessTag::gradleWrapper, gradleWrapper}}},
        {.label = "argument containing /gradlew",
         .executablePath = "/usr/bin/env",
         .argv = {"env", "/tmp/gradlew.bat"},
         .expected = {{ProcessTag::gradleWrapper, gradleWrapper}}},
        {.label = "gradlew.bat without a slash is no wrapper argument",
         .executablePath = "/usr/bin/env",
         .argv = {"env", "gradlew.bat"}},
        {.label = "wrapper main class in the joined arguments",
         .executablePath = "/usr/bin/env",
         .argv = {"env", "-cp", "x.jar", "Org.Gradle.Wrapper.GradleWrapperMain"},
         .expected = {{ProcessTag::gradleWrapper, gradleWrapper}}},
        {.label = "wrapper script",
         .executablePath = "/usr/bin/env",
         .scriptPath = Text("/work/app/gradlew"),
         .expected = {{ProcessTag::gradleWrapper, gradleWrapper}}},
        {.label = "gradle daemon across two arguments",
         .executablePath = "/usr/bin/env",
         .argv = {"env", "Gradle", "Daemon"},
         .expected = {{ProcessTag::gradleDaemon, gradleDaemon}}},
        {.label = "java with gradle arguments",
         .executablePath = "/usr/bin/java",
         .argv = {"java", "-cp", "gradle-launcher.jar"},
         .expected = {{ProcessTag::javaGradle, javaGradle}}},
        {.label = "java gradle daemon",
         .executablePath = "/usr/bin/java",
         .argv = {"java", "org.gradle.launcher.daemon.bootstrap.GradleDaemon", "gradle", "daemon"},
         .expected = {{ProcessTag::javaGradle, javaGradle}, {ProcessTag::gradleDaemon, gradleDaemon}}},
        {.label = "java under .gradle",
         .executablePath = "/usr/bin/java",
         .cwd = Text("/home/u/.gradle/daemon/8.5"),
         .expected = {{ProcessTag::javaGradle, javaGradle}}},
        {.label = "java with a gradle script",
         .executablePath = "/usr/bin/java",
         .scriptPath = Text("/x/Gradle.kts"),
         .expected = {{ProcessTag::javaGradle, javaGradle}}},
        {.label = "javac under .gradle", .executablePath = "/usr/bin/javac", .cwd = Text("/home/u/.gradle/daemon")},
        {.label = "java elsewhere",
         .executablePath = "/usr/bin/java",
         .argv = {"java", "-jar", "app.jar"},
         .cwd = Text("/home/u/project")},
        {.label = "empty executable path", .executablePath = ""},
        {.label = "Unicode lower-casing: capital I with dot is no plain i", .executablePath = "/opt/\u0130TERM"},
        {.label = "Unicode lower-casing of a non-ASCII name",
         .executablePath = "/opt/W\u00C4RP-TERMINAL",
         .expected = {{ProcessTag::terminal, terminal}}},
    };
    const ProcessTagger tagger;
    for (const TaggerCase& c : cases) {
        // Adds the row's label to any failure message. The checks are EXPECT ones, so a failing
        // row does not keep the later rows from running.
        SCOPED_TRACE(c.label);
        const ProcessNode input = nodeFor(c);
        const TaggedProcess result = tagger.tag(input);
        EXPECT_EQ(result.confidenceByTag, c.expected);

        // Built from the input and not from the result, so a tagger that altered another compared
        // field of the node would fail here even with the right tags.
        ProcessNode expectedNode = input;
        for (const auto& [tag, confidence] : c.expected) expectedNode.tags.insert(tag);
        EXPECT_EQ(result.node, expectedNode);
    }
}

TEST(ProcessTagger, KeepsEarlierTagsWithoutInventingConfidences) {
    TaggerCase c{.label = "", .executablePath = "/bin/zsh"};
    ProcessNode node = nodeFor(c);
    // "/bin/zsh" earns shell but not git, so the pair covers both situations: a tag found again
    // and a tag merely carried over.
    node.tags = {ProcessTag::git, ProcessTag::shell};

    const TaggedProcess result = ProcessTagger{}.tag(node);
    EXPECT_EQ(result.node.tags, (std::set<ProcessTag>{ProcessTag::git, ProcessTag::shell}));
    // git is absent here although it stays in node.tags. Code that reads the map must not expect
    // an entry for every tag on the node.
    EXPECT_EQ(result.confidenceByTag, (std::map<ProcessTag, double>{{ProcessTag::shell, 1.0}}));

    // With a path that earns no tag, even the carried shell tag gets no confidence: the map holds
    // what this call found, not what the node already had.
    node.identity.executablePath = "/usr/bin/python3";
    const TaggedProcess untouched = ProcessTagger{}.tag(node);
    EXPECT_EQ(untouched.node, node);
    EXPECT_TRUE(untouched.confidenceByTag.empty());
}

}  // namespace
}  // namespace corvagate

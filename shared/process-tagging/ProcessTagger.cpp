/*
 * Lowers a node's texts once into a plain view, then runs a fixed list of independent rules over
 * it and records each match in a copy of the node. No rule stops another, so one process can carry
 * several tags: /bin/sh running ./gradlew gets the shell tag at 1.0 and the wrapper tag at 0.95.
 * Needles are written in lower case to match the lowered view.
 */
#include "process-tagging/ProcessTagger.hpp"

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/Text.hpp"

namespace corvagate {

namespace {

// The tagger's view of a process: every text lower-cased with the root locale's full mapping,
// absent sources as empty text.
struct TaggerInputs {
    std::string name;
    std::vector<std::string> arguments;
    std::string joinedArguments;
    std::string bundle;
    std::string signing;
    std::string script;
    std::string workingDirectory;
};

std::string lowercasedOrEmpty(const std::optional<Text>& text) {
    return text ? lowercased(text->view()) : std::string();
}

TaggerInputs inputsOf(const ProcessIdentity& identity) {
    TaggerInputs inputs;
    // An empty executable path yields an empty name, which then simply matches no rule.
    inputs.name = lowercased(lastPathComponent(identity.executablePath.view()));
    for (const Text& argument : identity.argv) {
        // Tests the list and not the joined text, so an empty first argument still gets its
        // separator: "" and "a" join as " a".
        if (!inputs.arguments.empty()) inputs.joinedArguments += ' ';
        inputs.arguments.push_back(lowercased(argument.view()));
        inputs.joinedArguments += inputs.arguments.back();
    }
    inputs.bundle = lowercasedOrEmpty(identity.bundleID);
    inputs.signing = lowercasedOrEmpty(identity.signingID);
    // Only the file name counts, so /work/gradle/run.sh is seen as run.sh and its directory
    // matches nothing through the script.
    inputs.script = identity.scriptPath ? lowercased(lastPathComponent(identity.scriptPath->view())) : std::string();
    inputs.workingDirectory = lowercasedOrEmpty(identity.cwd);
    return inputs;
}

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (const std::string_view needle : needles) {
        if (containsText(text, needle)) return true;
    }
    return false;
}

bool isAnyOf(std::string_view text, std::initializer_list<std::string_view> candidates) {
    for (const std::string_view candidate : candidates) {
        if (canonicallyEqual(text, candidate)) return true;
    }
    return false;
}

}  // namespace

TaggedProcess ProcessTagger::tag(const ProcessNode& node) const {
    const TaggerInputs in = inputsOf(node.identity);
    TaggedProcess result{node, {}};
    const auto found = [&result](ProcessTag tag, double confidence) {
        result.node.tags.insert(tag);
        result.confidenceByTag[tag] = confidence;
    };

    if (containsText(in.name, "warp") || containsText(in.bundle, "warp") || containsText(in.signing, "warp")) {
        found(ProcessTag::warp, warpConfidence);
    }
    // The signing identifier is deliberately not consulted for terminals.
    if (containsAny(in.name, {"terminal", "iterm"}) || containsAny(in.bundle, {"terminal", "iterm"})) {
        found(ProcessTag::terminal, terminalConfidence);
    }
    // Whole names only: as a substring, "sh" would also be found in "ssh".
    if (isAnyOf(in.name, {"bash", "zsh", "sh", "fish"})) {
        found(ProcessTag::shell, shellConfidence);
    }
    bool wrapperArgument = false;
    // Each argument is tested by itself so that the suffix test sees where it ends; the second
    // test also takes a path that goes on after the name, such as /repo/gradlew.bat.
    for (const std::string& argument : in.arguments) {
        if (hasSuffix(argument, "gradlew") || containsText(argument, "/gradlew")) {
            wrapperArgument = true;
            break;
        }
    }
    if (containsText(in.name, "gradlew") || containsText(in.script, "gradlew") || wrapperArgument ||
        containsText(in.joinedArguments, "org.gradle.wrapper")) {
        found(ProcessTag::gradleWrapper, gradleWrapperConfidence);
    }
    // The joining space lets the phrase match across two neighbouring arguments. A name holding
    // "gradlew" also holds "gradle", so it gets this tag beside the wrapper's.
    if (containsText(in.joinedArguments, "gradle daemon") || containsText(in.name, "gradle")) {
        found(ProcessTag::gradleDaemon, gradleDaemonConfidence);
    }
    // The working directory is searched as a whole path and needs the dot: /home/u/.gradle/x
    // matches, /home/u/gradle does not.
    if (canonicallyEqual(in.name, "java") &&
        (containsText(in.joinedArguments, "gradle") || containsText(in.script, "gradle") ||
         containsText(in.workingDirectory, ".gradle"))) {
        found(ProcessTag::javaGradle, javaGradleConfidence);
    }
    return result;
}

}  // namespace corvagate

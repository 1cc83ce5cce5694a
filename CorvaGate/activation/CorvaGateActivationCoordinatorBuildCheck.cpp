// The automation build check: activate only what does not already run the embedded build.

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CorvaGate/activation/CorvaGateActivationCoordinator.hpp"
#include "foundation/Text.hpp"

namespace corvagate {
namespace {

// The tool asks systemd over the bus; should the bus not answer, the main thread is not held longer.
constexpr std::chrono::milliseconds extensionControlDeadline{5000};
// A line without this exact text is passed over, so an extension listed in some other state does
// not count as active and gets a new request.
constexpr std::string_view activatedEnabled = "[activated enabled]";

// The non-empty lines of valid UTF-8 text, split at LF, VT, FF, CR, CR LF, NEL, LS and PS.
std::vector<std::string_view> nonEmptyLines(std::string_view text) {
    // The views point into the caller's text and own nothing, so that text must outlive them.
    // activeSystemExtensionBuildVersions keeps its command result until the loop over the lines is
    // done.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    std::size_t index = 0;
    // Stores the line from start up to index unless it is empty, then moves both past the
    // terminator. For "a", CR, LF, LF, "b": "a" is stored and both stand at 3, the LF there closes
    // an empty line that is dropped, and "b" is stored by the call after the loop.
    const auto endLine = [&](std::size_t terminatorLength) {
        if (index > start) lines.push_back(text.substr(start, index - start));
        index += terminatorLength;
        start = index;
    };
    while (index < text.size()) {
        const auto byte = static_cast<unsigned char>(text[index]);
        // Past the end this gives 0, which equals none of the bytes compared below, so a
        // terminator cut short at the end of the text is neither read beyond the buffer nor taken
        // for a match.
        const auto next = [&](std::size_t offset) {
            return index + offset < text.size() ? static_cast<unsigned char>(text[index + offset]) : 0u;
        };
        if (byte >= 0x0A && byte <= 0x0C) {
            endLine(1);
        } else if (byte == 0x0D) {
            endLine(next(1) == 0x0A ? 2 : 1);
        } else if (byte == 0xC2 && next(1) == 0x85) {
            // C2 85 is NEL, and E2 80 A8 or A9 below is LS or PS. In valid UTF-8 neither C2 nor E2
            // occurs as a continuation byte, so these tests cannot match in the middle of another
            // character.
            endLine(2);
        } else if (byte == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
            endLine(3);
        } else {
            ++index;
        }
    }
    // A last line without a terminator is still pending here; length 0 stores it without stepping
    // further.
    endLine(0);
    return lines;
}

// Plain ASCII ranges, independent of the locale. A byte of a non-ASCII character counts as a
// boundary, just as a space, tab or bracket does.
bool isIdentifierCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
}

// The identifier stands in the line as a whole token: "…FlowFilterExtensionTests" or
// "…FlowFilterExtension.Tests" is another bundle.
bool containsIdentifierToken(std::string_view line, std::string_view identifier) {
    // find() reports an empty text at position 0, so without this an empty identifier would match
    // a line that merely begins with a space.
    if (identifier.empty()) return false;
    // A rejected hit does not end the search. With identifier "a.b" and line "a.b.c a.b", the hit
    // at 0 is followed by "." and refused, while the one at 6 ends with the line and is accepted.
    for (std::size_t at = line.find(identifier); at != std::string_view::npos; at = line.find(identifier, at + 1)) {
        const std::size_t end = at + identifier.size();
        const bool openBefore = at == 0 || !isIdentifierCharacter(line[at - 1]);
        const bool openAfter = end == line.size() || !isIdentifierCharacter(line[end]);
        if (openBefore && openAfter) return true;
    }
    return false;
}

// The build of the first "(<short>/<build>)" pair: the whole match after its last "/" and before its
// last ")", so "(1.0/4/2)" gives "2". The empty text without a pair.
std::string buildFromVersionPair(std::string_view line) {
    // Compiled at the first call and kept for later ones; C++ runs this initialization once even
    // with several threads. If compiling fails the pointer stays null, and each call then returns
    // the empty text.
    static const std::unique_ptr<icu::RegexPattern> pattern = [] {
        UErrorCode status = U_ZERO_ERROR;
        UParseError parseError{};
        std::unique_ptr<icu::RegexPattern> compiled(
            icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(R"(\([^/]+/([^)]+)\))"), parseError, status));
        return U_SUCCESS(status) ? std::move(compiled) : nullptr;
    }();
    if (!pattern) return {};
    const icu::UnicodeString text =
        icu::UnicodeString::fromUTF8(icu::StringPiece(line.data(), static_cast<int32_t>(line.size())));
    // ICU reports failure through the status, and the matcher may then be null, so the status is
    // tested before find() is called. The matcher refers to the text instead of copying it, which
    // is why text is a named local that outlives it.
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> matcher(pattern->matcher(text, status));
    if (U_FAILURE(status) || !matcher->find(status) || U_FAILURE(status)) return {};
    const icu::UnicodeString match = matcher->group(status);
    if (U_FAILURE(status)) return {};
    // The last separators are sought in the whole match; capture group 1 would give "4/2" for
    // "(1.0/4/2)". There the slash is at 6 and the bracket at 8, which leaves the single character
    // at 7.
    const int32_t slash = match.lastIndexOf(u'/');
    const int32_t close = match.lastIndexOf(u')');
    if (slash < 0 || close <= slash) return {};
    std::string build;
    match.tempSubStringBetween(slash + 1, close).toUTF8String(build);
    return build;
}

}  // namespace

// Compares the running build of each extension in the scope with the embedded one and submits a
// request where they differ or where none is running. The completion is called before this method
// returns, so it does not mean that an activation has been granted.
void CorvaGateActivationCoordinator::ensureExtensionsActive(CorvaGateActivationScope scope,
                                                            std::function<void()> completion) {
    CG_DCHECK_ON(mainExecutor_);
    const std::vector<ManagedExtension> entries = extensionsOf(scope);
    const std::string scopeName(rawValue(scope));
    logger_.notice("Ensuring CorvaGate extensions are active for scope " + scopeName + ".");

    // Read once for the whole loop, by running a tool that holds up the main executor until it
    // ends or reaches its deadline. If the check fails the map is empty, and a request goes out
    // for every entry in the scope.
    const auto active = activeSystemExtensionBuildVersions();
    std::size_t submitted = 0;
    for (const ManagedExtension& entry : entries) {
        const auto embedded = embeddedBundleBuildVersion(entry);
        if (const auto listed = active.find(entry.bundleIdentifier); listed != active.end()) {
            // Without a readable embedded build there is nothing to compare, so the running
            // extension is left alone. Builds are compared as text, not by order: active "42" with
            // embedded "43" or "41" leads to a request, and so does an active build that could not
            // be parsed and is empty.
            if (!embedded || *embedded == listed->second) {
                logger_.notice("Skipping activation for " + entry.bundleIdentifier + " because active build " +
                               listed->second + " already matches the embedded build.");
                continue;
            }
            logger_.notice("Requesting activation for " + entry.bundleIdentifier + " because active build " +
                           listed->second + " does not match embedded build " + *embedded + ".");
        }
        // Recorded before the submission, so the component already counts as in flight while the
        // request is being handed over.
        activationRequestsInFlight_.insert(entry.component);
        submitActivationRequest(entry);
        ++submitted;
    }

    if (submitted > 0) {
        logger_.notice("Submitted activation requests for " + std::to_string(submitted) + " CorvaGate extension(s).");
        lastEvent_ = entries.size() == 1 ? "Submitted the flow-filter system extension activation request."
                                         : "Submitted system extension activation request.";
    } else {
        logger_.notice("All requested CorvaGate extensions were already active for scope " + scopeName + ".");
        lastEvent_ = entries.size() == 1 ? "The flow-filter system extension is already active."
                                         : "All managed system extensions are already active.";
    }
    showRequestsInFlight();
    publishCurrentSnapshot();
    if (completion) completion();
}

// Maps bundle identifiers to running builds by scanning the output of the tool's list command.
// Failures are not passed on: the result is then empty, which the caller cannot tell from nothing
// being active.
std::map<std::string, std::string> CorvaGateActivationCoordinator::activeSystemExtensionBuildVersions() const {
    CG_DCHECK_ON(mainExecutor_);
    const std::string tool = extensionControlToolURL_.filename().string();
    platform::CommandRequest request;
    request.program = extensionControlToolURL_;
    request.arguments = {"list"};
    request.deadline = extensionControlDeadline;
    const platform::CommandResult result = commandRunner_.run(request);
    if (result.launchError) {
        logger_.error("Failed to inspect system extension state with " + tool + ": " + result.launchError.message());
        return {};
    }
    if (result.exitStatus != 0) {
        // Only valid UTF-8 from the tool reaches the log. After a timeout the text is replaced by
        // one built from the deadline: 5000 ms / 1000 gives "no answer within 5 s".
        std::string errorText = isValidUtf8(result.errorText) ? result.errorText : std::string();
        if (result.timedOut) {
            errorText = "no answer within " + std::to_string(extensionControlDeadline.count() / 1000) + " s";
        }
        logger_.error(tool + " list failed while checking CorvaGate extension state: " + errorText);
        return {};
    }
    // nonEmptyLines and the ICU conversion work on valid UTF-8, so other output is treated as an
    // empty list.
    if (!isValidUtf8(result.outputText)) return {};

    std::map<std::string, std::string> active;
    for (const std::string_view line : nonEmptyLines(result.outputText)) {
        if (line.find(activatedEnabled) == std::string_view::npos) continue;
        for (const ManagedExtension& entry : managedExtensions_) {
            if (!containsIdentifierToken(line, entry.bundleIdentifier)) continue;
            // If an identifier has several active lines, the last one wins. The value is empty
            // when the line has no version pair, yet the extension still counts as active. The
            // break credits a line to one extension at most, the first match in the order of
            // managedExtensions_.
            active.insert_or_assign(entry.bundleIdentifier, buildFromVersionPair(line));
            break;
        }
    }
    return active;
}

// Gives no value when the bundle is not found or when its version is missing, not text or empty,
// so a returned build is never empty.
std::optional<std::string> CorvaGateActivationCoordinator::embeddedBundleBuildVersion(
    const ManagedExtension& descriptor) const {
    const auto bundle = embeddedBundleURL(descriptor);
    if (!bundle) return std::nullopt;
    const auto version = bundleInformation_.infoDictionaryValue(*bundle, "CFBundleVersion");
    if (!version || version->text() == nullptr || version->text()->empty()) return std::nullopt;
    return *version->text();
}

}  // namespace corvagate

/*
 * Checks how the coordinator decides which system extensions to activate by comparing the builds
 * listed by corvagate-extctl with those embedded in the app bundle. Each test writes Info.plist
 * files into the harness's bundle, gives the command runner a canned listing and calls
 * ensureExtensionsActive. It then reads the outcome from the submitted activation requests and the
 * log lines that explain them. The table covers odd listings and a failing tool with build 42
 * embedded; the last test covers an embedded build that cannot be read.
 */
#include <fstream>
#include <system_error>

#include <gtest/gtest.h>

#include "ActivationTestSupport.hpp"

namespace corvagate {
namespace {

using Kind = platform::FakeSystemExtensionService::Kind;
using Access = CorvaGateActivationCoordinatorTesting;

// Answers every run with one canned result and keeps the requests.
struct CannedCommandRunner final : platform::CommandRunner {
    platform::CommandResult result;
    // Kept so that a test can check which program was run, with which arguments and how often.
    std::vector<platform::CommandRequest> requests;

    platform::CommandResult run(const platform::CommandRequest& request) override {
        requests.push_back(request);
        return result;
    }
};

platform::CommandResult listed(std::string output) {
    platform::CommandResult result;
    // Set explicitly to mark a successful run; only the output differs between listings built this
    // way.
    result.exitStatus = 0;
    result.outputText = std::move(output);
    return result;
}

// One line as corvagate-extctl prints it.
std::string line(const std::string& identifier, const std::string& pair, const std::string& state) {
    // For identifier x, pair "1.0/42" and state "activated enabled" this gives x (1.0/42), a tab,
    // x.service, a tab and [activated enabled]. An empty pair leaves out the brackets around it as
    // well. No line end is added, so callers join lines themselves.
    return identifier + (pair.empty() ? "" : " (" + pair + ")") + "\t" + identifier + ".service\t[" + state + "]";
}

// Starts with both extensions embedded at build 42, the number that requestLine also has fixed in
// its text. The coordinator's runner pointer refers to a member, so the harness must not be copied
// or moved.
struct BuildCheckHarness : testing::ActivationHarness {
    CannedCommandRunner runner;

    BuildCheckHarness() {
        commandRunner = &runner;
        embed(testing::flowFilterBundleID, "42");
        embed(testing::processObserverBundleID, "42");
    }
    // The extension's bundle with its Info.plist; a null build leaves the key out.
    void embed(const std::string& identifier, const char* build) {
        const auto contents =
            appBundle / "Contents/Library/SystemExtensions" / (identifier + ".systemextension") / "Contents";
        std::filesystem::create_directories(contents);
        // Opening the stream truncates the file, so calling embed again for the same identifier
        // replaces its earlier build. An empty build still writes the key, with an empty string,
        // which is a different case from the key being absent.
        std::ofstream(contents / "Info.plist")
            << "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" +
                   identifier + "</string>" +
                   (build ? "<key>CFBundleVersion</key><string>" + std::string(build) + "</string>" : "") +
                   "</dict></plist>";
    }
    CorvaGateActivationCoordinator& coordinator() { return get(); }
    std::vector<std::string> submitted() const {
        std::vector<std::string> identifiers;
        // Keeps the order of submission, so expected lists must name the flow filter before the
        // process observer when both are requested.
        for (const auto& s : systemExtensions.submissions(Kind::activation)) identifiers.push_back(s.bundleIdentifier);
        return identifiers;
    }
    // The error lines and the per-extension skip and request lines, in order.
    std::vector<std::string> decisionLines() const {
        std::vector<std::string> lines;
        for (const auto& record : log->records()) {
            // Other messages are left out, so the expected lists hold just the decisions and
            // failures. Error lines are kept whatever their text, so an unexpected one makes a row
            // fail.
            if (record.level == platform::LogLevel::error || record.message.starts_with("Skipping") ||
                record.message.starts_with("Requesting")) {
                lines.push_back(record.message);
            }
        }
        return lines;
    }
};

std::string skipLine(const std::string& identifier, const std::string& build) {
    // The build named is the active one from the listing, not the embedded one.
    return "Skipping activation for " + identifier + " because active build " + build +
           " already matches the embedded build.";
}
std::string requestLine(const std::string& identifier, const std::string& active) {
    // An empty active build leaves two spaces in a row in the text, which is what the row without
    // a version pair expects.
    return "Requesting activation for " + identifier + " because active build " + active +
           " does not match embedded build 42.";
}

TEST(ExtensionBuildCheck, ActivatesWhatTheListingDoesNotShowRunningTheEmbeddedBuild) {
    const std::string filter42 = line(testing::flowFilterBundleID, "1.0/42", "activated enabled");
    const std::string observer42 = line(testing::processObserverBundleID, "1.0/42", "activated enabled");
    // The tool could not be started at all, so there is a launch error and no output to look at.
    // In the next result it did run but ended with status 1 and a message on its error output.
    platform::CommandResult missing;
    missing.launchError = std::make_error_code(std::errc::no_such_file_or_directory);
    platform::CommandResult exitOne;
    exitOne.exitStatus = 1;
    exitOne.errorText = "corvagate-extctl: no system bus\n";

    struct Case {
        const char* name;
        CorvaGateActivationScope scope;
        platform::CommandResult result;
        std::vector<std::string> submitted;
        // Some rows point into bothSubmitted through c_str(), so that string must be declared
        // before the table and outlive it.
        const char* event;
        // A request line is expected only where the extension is listed as active with a differing
        // build. One that is unlisted, or listed in another state, is submitted without such a
        // line, so submitted can name more extensions than lines does.
        std::vector<std::string> lines;
    };
    const auto all = CorvaGateActivationScope::all;
    const auto filterOnly = CorvaGateActivationScope::flowFilterOnly;
    // Expected for the scope that covers both extensions, even in rows where just one of them is
    // submitted.
    const std::string bothSubmitted = "Submitted system extension activation request.";
    // The build is the text after the last slash, compared as text: "1.0/4/42" gives 42 and
    // matches, while "42.0" and " 42" do not. In the Unicode row, U+2028 ends the line with build
    // 41, so the later line with 42 wins and the filter is skipped; U+0085 cuts the observer's
    // state off from its identifier, so it does not count as active. One bad byte discards the
    // whole listing, and a listing that cannot be had makes the coordinator submit everything in
    // scope.
    const Case cases[] = {
        {"both current",
         all,
         listed(filter42 + "\n" + observer42 + "\n"),
         {},
         "All managed system extensions are already active.",
         {skipLine(testing::flowFilterBundleID, "42"), skipLine(testing::processObserverBundleID, "42")}},
        {"filter only, the observer never looked at",
         filterOnly,
         listed(filter42 + "\n" + line(testing::processObserverBundleID, "1.0/40", "installed not enabled")),
         {},
         "The flow-filter system extension is already active.",
         {skipLine(testing::flowFilterBundleID, "42")}},
        {"41 listed, 42 embedded",
         filterOnly,
         listed(line(testing::flowFilterBundleID, "1.0/41", "activated enabled")),
         {testing::flowFilterBundleID},
         "Submitted the flow-filter system extension activation request.",
         {requestLine(testing::flowFilterBundleID, "41")}},
        {"observer unlisted",
         all,
         listed(filter42),
         {testing::processObserverBundleID},
         bothSubmitted.c_str(),
         {skipLine(testing::flowFilterBundleID, "42")}},
        {"another state is not active",
         all,
         listed(filter42 + "\n" + line(testing::processObserverBundleID, "1.0/42", "activated uninstalling")),
         {testing::processObserverBundleID},
         bothSubmitted.c_str(),
         {skipLine(testing::flowFilterBundleID, "42")}},
        {"duplicate: the later line wins",
         filterOnly,
         listed(line(testing::flowFilterBundleID, "1.0/41", "activated enabled") + "\n" + filter42),
         {},
         "The flow-filter system extension is already active.",
         {skipLine(testing::flowFilterBundleID, "42")}},
        {"no version pair",
         filterOnly,
         listed(line(testing::flowFilterBundleID, "", "activated enabled")),
         {testing::flowFilterBundleID},
         "Submitted the flow-filter system extension activation request.",
         {requestLine(testing::flowFilterBundleID, "")}},
        {"another bundle whose identifier extends the filter's",
         all,
         listed(line(std::string(testing::flowFilterBundleID) + "Tests", "1.0/42", "activated enabled") + "\n" +
                line(std::string(testing::flowFilterBundleID) + ".Tests", "1.0/42", "activated enabled") + "\n" +
                observer42),
         {testing::flowFilterBundleID},
         bothSubmitted.c_str(),
         {skipLine(testing::processObserverBundleID, "42")}},
        {"the build comes from the whole match",
         filterOnly,
         listed(line(testing::flowFilterBundleID, "1.0/4/42", "activated enabled")),
         {},
         "The flow-filter system extension is already active.",
         {skipLine(testing::flowFilterBundleID, "42")}},
        {"42.0 is not 42",
         filterOnly,
         listed(line(testing::flowFilterBundleID, "1.0/42.0", "activated enabled")),
         {testing::flowFilterBundleID},
         "Submitted the flow-filter system extension activation request.",
         {requestLine(testing::flowFilterBundleID, "42.0")}},
        {"nor is \" 42\"",
         filterOnly,
         listed(line(testing::flowFilterBundleID, "1.0/ 42", "activated enabled")),
         {testing::flowFilterBundleID},
         "Submitted the flow-filter system extension activation request.",
         {requestLine(testing::flowFilterBundleID, " 42")}},
        {"lines end at Unicode line ends too",
         all,
         listed(line(testing::flowFilterBundleID, "1.0/41", "activated enabled") + "\u2028" + filter42 + "\r\n" +
                std::string(testing::processObserverBundleID) + " (1.0/42)\u0085[activated enabled]"),
         {testing::processObserverBundleID},
         bothSubmitted.c_str(),
         {skipLine(testing::flowFilterBundleID, "42")}},
        {"output that is not UTF-8 lists nothing",
         all,
         listed(filter42 + "\xff\n" + observer42),
         {testing::flowFilterBundleID, testing::processObserverBundleID},
         bothSubmitted.c_str(),
         {}},
        {"tool missing",
         all,
         missing,
         {testing::flowFilterBundleID, testing::processObserverBundleID},
         bothSubmitted.c_str(),
         {"Failed to inspect system extension state with corvagate-extctl: No such file or directory"}},
        {"tool fails",
         all,
         exitOne,
         {testing::flowFilterBundleID, testing::processObserverBundleID},
         bothSubmitted.c_str(),
         {"corvagate-extctl list failed while checking CorvaGate extension state: corvagate-extctl: no system bus\n"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BuildCheckHarness harness;
        harness.runner.result = c.result;
        auto& coordinator = harness.coordinator();
        int published = 0;
        bool completed = false;
        // The main executor is not run separately afterwards: the checks below expect the
        // decision, the submissions and the completion to be finished when this call returns.
        harness.onMain([&] {
            coordinator.setOnSnapshotChange([&](CorvaGateActivationSnapshot) { ++published; });
            coordinator.ensureExtensionsActive(c.scope, [&] { completed = true; });
        });
        EXPECT_EQ(harness.submitted(), c.submitted);
        EXPECT_EQ(harness.decisionLines(), c.lines);
        EXPECT_TRUE(completed);
        // One publication for the whole pass, no matter whether none, one or both extensions were
        // submitted.
        EXPECT_EQ(published, 1);
        harness.onMain([&] {
            EXPECT_EQ(Access::lastEvent(coordinator), std::optional<std::string>(c.event));
            // Every submitted request must be tracked as in flight, and a skipped extension must
            // leave no entry behind.
            EXPECT_EQ(Access::activationRequestsInFlight(coordinator).size(), c.submitted.size());
        });
        // One listing serves both extensions. It has to stop the test on a mismatch because the
        // lines below read the first request.
        ASSERT_EQ(harness.runner.requests.size(), 1u);
        EXPECT_EQ(harness.runner.requests[0].program, "/usr/bin/corvagate-extctl");
        EXPECT_EQ(harness.runner.requests[0].arguments, std::vector<std::string>{"list"});
        EXPECT_FALSE(harness.runner.requests[0].environment) << "the environment is inherited";
    }
}

TEST(ExtensionBuildCheck, AnEmbeddedBuildThatCannotBeReadSkipsAnActiveExtensionOnly) {
    // The cast is needed because the list's elements must agree on one type; a plain nullptr
    // beside the literal would not compile.
    for (const char* build : {"", static_cast<const char*>(nullptr)}) {
        BuildCheckHarness harness;
        // Replaces the build 42 written by the constructor, first with an empty value and then
        // with no key at all.
        harness.embed(testing::flowFilterBundleID, build);
        harness.embed(testing::processObserverBundleID, build);
        harness.runner.result = listed(line(testing::flowFilterBundleID, "1.0/41", "activated enabled"));
        auto& coordinator = harness.coordinator();
        harness.onMain([&] { coordinator.ensureExtensionsActive(CorvaGateActivationScope::all); });
        // The filter is active at 41, which led to a request in the table where 42 was embedded.
        // With no readable build to compare against, being active is enough to skip it, and the
        // skip line names 41. The observer is not listed, so it is requested even though its
        // embedded build cannot be read either.
        EXPECT_EQ(harness.submitted(), std::vector<std::string>{testing::processObserverBundleID});
        EXPECT_EQ(harness.decisionLines(), std::vector<std::string>{skipLine(testing::flowFilterBundleID, "41")});
    }
}

}  // namespace
}  // namespace corvagate

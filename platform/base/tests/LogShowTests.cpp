/*
 * Feeds a scripted journalctl answer through JournalLogShow and checks both ends: the command it
 * asks for and the text it makes of the JSON entries. A runner that starts no process stands in
 * for the real one, keeping the request for inspection and handing back a prepared result. The
 * first test covers a readable journal, where foreign, unmatched and malformed lines drop out. The
 * second covers the failures, which must give no value at all rather than an empty text.
 */
#include "platform/base/LogShow.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace corvagate::platform {
namespace {

// Gives the same result to every request, so a test sets result before the call and reads requests
// after it.
class ScriptedCommandRunner final : public CommandRunner {
public:
    CommandResult run(const CommandRequest& request) override {
        requests.push_back(request);
        return result;
    }
    CommandResult result;
    std::vector<CommandRequest> requests;
};

// Two of the filter's own lines (one with a message the journal keeps as bytes), one of another
// category, one that its log sink did not write, and one that is no JSON. 1767225605250000 µs is
// 2026-01-01T00:00:05.250Z, 01:00:05.250 in Berlin.
constexpr const char* kJournal =
    R"({"__REALTIME_TIMESTAMP":"1767225605250000","_PID":"812","MESSAGE":"2026-01-01T00:00:05.250Z default com.tovrel.CorvaGate flowFilter: [enforce] observed: Observed outbound tcp flow to a.example:443 in enforce mode with global mode alerting."})"
    "\n"
    R"({"__REALTIME_TIMESTAMP":"1767225606000999","_PID":"812","MESSAGE":[50,48,50,54,32,100,101,102,97,117,108,116,32,99,111,109,46,116,111,118,114,101,108,46,67,111,114,118,97,71,97,116,101,32,102,108,111,119,70,105,108,116,101,114,58,32,104,255]})"
    "\n"
    R"({"__REALTIME_TIMESTAMP":"1767225607000000","_PID":"812","MESSAGE":"2026-01-01T00:00:07.000Z error com.tovrel.CorvaGate ipc: Loopback failed."})"
    "\n"
    R"({"__REALTIME_TIMESTAMP":"1767225608000000","_PID":"812","MESSAGE":"Started."})"
    "\n"
    "not json\n";

TEST(FlowFilterLogJournal, TurnsTheFiltersJournalEntriesIntoCompactLines) {
    ScriptedCommandRunner runner;
    runner.result.exitStatus = 0;
    runner.result.outputText = kJournal;
    // The zone shifts the printed times by one hour here, 00:00:05.250 UTC becoming 01:00:05.250,
    // while the start time given to show reaches --since unchanged.
    JournalLogShow log(runner, "com.tovrel.CorvaGate.FlowFilterExtension.service", "Europe/Berlin");
    const auto lines = log.show({"2026-01-01 00:59:50", "com.tovrel.CorvaGate", "flowFilter"});
    // Time and process number come from the journal's own fields, and the filter's time, level,
    // subsystem and category prefix is cut from the message. Microseconds are cut, not rounded:
    // 6.000999 s prints as 06.000. The byte 255 that ends the second message is not valid UTF-8
    // and comes out as U+FFFD, the bytes EF BF BD.
    EXPECT_EQ(lines,
              "2026-01-01 01:00:05.250 812 [enforce] observed: Observed outbound tcp flow to a.example:443 "
              "in enforce mode with global mode alerting.\n"
              "2026-01-01 01:00:06.000 812 h\xEF\xBF\xBD\n");
    // Stops the test here if nothing was run, since the next lines index the first request.
    ASSERT_EQ(runner.requests.size(), 1u);
    EXPECT_EQ(runner.requests[0].program, "/usr/bin/journalctl");
    EXPECT_EQ(runner.requests[0].arguments,
              (std::vector<std::string>{"_SYSTEMD_UNIT=com.tovrel.CorvaGate.FlowFilterExtension.service", "--since",
                                        "2026-01-01 00:59:50", "-o", "json", "--no-pager"}));
    EXPECT_EQ(runner.requests[0].environment, std::nullopt);
}

TEST(FlowFilterLogJournal, GivesNothingWhenTheJournalCannotBeRead) {
    struct Case {
        const char* name;
        int exitStatus;
        std::error_code launchError;
        std::size_t outputSize;
    };
    // The last case exits with 0 and no launch error, so one byte beyond the cap is the only
    // failure it scripts.
    const Case cases[] = {
        {"no access", 1, {}, 10},
        {"no journalctl", -1, std::make_error_code(std::errc::no_such_file_or_directory), 0},
        {"over 64 MiB", 0, {}, JournalLogShow::outputCap + 1},
    };
    for (const auto& testCase : cases) {
        ScriptedCommandRunner runner;
        runner.result.exitStatus = testCase.exitStatus;
        runner.result.launchError = testCase.launchError;
        runner.result.outputText.assign(testCase.outputSize, '\n');
        JournalLogShow log(runner, "unit.service");
        EXPECT_EQ(log.show({"2026-01-01 00:00:00", "com.tovrel.CorvaGate", "flowFilter"}), std::nullopt)
            << testCase.name;
        ASSERT_EQ(runner.requests.size(), 1u);
        // The runner must be allowed to return more than the accepted size. With equal caps a
        // listing cut off at the limit would look the same as one that just fits.
        EXPECT_GT(runner.requests[0].outputCap, JournalLogShow::outputCap) << "an oversized listing is told apart";
    }
}

}  // namespace
}  // namespace corvagate::platform

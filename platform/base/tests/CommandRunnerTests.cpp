/*
 * Runs real system programs through the command runner and checks what comes back: both outputs,
 * the exit status, the launch error and the timeout. A launch failure and a timeout both leave the
 * exit status at -1, so a caller has to tell them apart by launchError and timedOut.
 */
#include "platform/base/CommandRunner.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

namespace corvagate::platform {
namespace {

// The script is a single argument to sh -c, so quoting and redirection inside it are the shell's
// work, not the runner's.
CommandRequest shellRequest(std::string script) {
    CommandRequest request;
    request.program = "/bin/sh";
    request.arguments = {"-c", std::move(script)};
    return request;
}

TEST(CommandRunner, KeepsBothOutputsAndTheExitStatusApart) {
    const CommandResult result =
        SystemCommandRunner().run(shellRequest("printf 'out\\n'; printf 'err \\n' >&2; exit 3"));
    EXPECT_FALSE(result.launchError);
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.exitStatus, 3);
    EXPECT_EQ(result.outputText, "out\n");
    EXPECT_EQ(result.errorText, "err \n");
}

TEST(CommandRunner, AProgramThatCannotStartIsALaunchErrorNotAnExitStatus) {
    CommandRequest request;
    request.program = "/nonexistent/corvagate-tool";
    const CommandResult result = runCommand(request);
    EXPECT_EQ(result.launchError, std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(result.exitStatus, -1);

    // A program that runs and exits 127 itself is not a launch error.
    const CommandResult ran = runCommand(shellRequest("exit 127"));
    EXPECT_FALSE(ran.launchError);
    EXPECT_EQ(ran.exitStatus, 127);
}

TEST(CommandRunner, InheritsTheEnvironmentUnlessOneIsGiven) {
    ::setenv("CORVAGATE_COMMAND_RUNNER_TEST", "inherited", 1);
    CommandRequest request;
    request.program = "/usr/bin/env";
    EXPECT_NE(runCommand(request).outputText.find("CORVAGATE_COMMAND_RUNNER_TEST=inherited\n"), std::string::npos);

    // A given environment replaces the inherited one whole: env prints this one entry and nothing
    // else.
    request.environment = std::vector<std::string>{"ONLY=this"};
    EXPECT_EQ(runCommand(request).outputText, "ONLY=this\n");
    ::unsetenv("CORVAGATE_COMMAND_RUNNER_TEST");
}

TEST(CommandRunner, CapsEachOutputWhileDrainingItToTheEnd) {
    // Each stream gets 300000 bytes, far more than a Linux pipe holds by default (64 KiB). A
    // runner that stopped reading at its cap would leave the program blocked or failing, and the
    // exit status would not be 0.
    CommandRequest request = shellRequest("head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2; echo done >&2");
    request.outputCap = 1000;
    request.errorCap = 10;
    const CommandResult result = runCommand(request);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.outputText.size(), 1000u);
    EXPECT_EQ(result.errorText.size(), 10u);
}

TEST(CommandRunner, GivesInputAndKillsAProgramPastItsDeadline) {
    CommandRequest echo;
    echo.program = "/bin/cat";
    echo.input = "rules\n";
    EXPECT_EQ(runCommand(echo).outputText, "rules\n");

    CommandRequest request;
    // The sleep never ends by itself, so the deadline must end it, and 0 ms have passed at once.
    request.program = "/bin/sleep";
    request.arguments = {"infinity"};
    request.deadline = std::chrono::milliseconds(0);
    const CommandResult result = runCommand(request);
    EXPECT_TRUE(result.timedOut);
    EXPECT_EQ(result.exitStatus, -1);
    EXPECT_FALSE(result.launchError);
}

TEST(CommandRunner, SystemToolFormRunsWithTheSystemPathAndTrimsItsErrorText) {
    // The error text loses its two spaces and its newline, while the output keeps its newline. The
    // path must be the fixed one, whatever this process has in PATH.
    const CommandResult result = runCommand("/bin/sh", {"-c", "echo \"$PATH\"; echo 'bad  ' >&2; exit 2"});
    EXPECT_EQ(result.outputText, "/usr/sbin:/usr/bin:/sbin:/bin\n");
    EXPECT_EQ(result.errorText, "bad");
    EXPECT_EQ(result.exitStatus, 2);
}

}  // namespace
}  // namespace corvagate::platform

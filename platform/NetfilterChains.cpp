/*
 * Installs and removes the filter's rules by running iptables and ip6tables as child processes,
 * one command at a time. The constructor opens a descriptor of the current network namespace, and
 * each command's child enters that namespace before it starts the program. install clears
 * leftovers, then adds the rules for IPv4 and IPv6 in turn, and calls remove again if a command
 * fails. Failures travel back as text built in runAll from the command, its exit status and its
 * error output.
 */
#include "platform/NetfilterChains.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace corvagate::platform {

namespace {

// Output past these caps is still read but thrown away, so a talkative child cannot stall on a
// full pipe.
constexpr std::size_t errorTextCap = 4096;
constexpr std::size_t outputTextCap = 1024 * 1024;
constexpr int removeRepeats = 8;  // stale jumps left by several crashed runs

std::string outputChain(const NetfilterChainSettings& settings) { return settings.chainPrefix + "_OUTPUT"; }
std::string inputChain(const NetfilterChainSettings& settings) { return settings.chainPrefix + "_INPUT"; }

// Puts the option ahead of the command: -N CORVAGATE_OUTPUT becomes --wait 10 -N CORVAGATE_OUTPUT.
std::vector<std::string> withWait(std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), {"--wait", "10"});
    return arguments;
}

}  // namespace

std::vector<std::vector<std::string>> netfilterInstallCommands(const NetfilterChainSettings& settings) {
    const std::string output = outputChain(settings);
    const std::string input = inputChain(settings);
    const std::string queue = std::to_string(settings.queueNumber);
    const std::string group = std::to_string(settings.logGroup);
    const auto queueNew = [&](const std::string& chain, const char* protocol) {
        return withWait({"-A", chain, "-p", protocol, "-m", "conntrack", "--ctstate", "NEW", "-j", "NFQUEUE",
                         "--queue-num", queue, "--queue-bypass"});
    };
    // Order matters, as the first terminating match decides a packet. The prompt port returns
    // before the queue rules can take it. NFLOG does not end the traversal, so a DNS answer is
    // copied and then meets the later rules; placed after the loopback RETURN, the copy would miss
    // a local resolver's answers. Each chain is created before rules are appended to it, and
    // position 1 puts the jumps ahead of the rules already in OUTPUT and INPUT.
    return {
        withWait({"-N", output}),
        withWait({"-A", output, "-o", "lo", "-p", "tcp", "--dport", std::to_string(settings.promptPort), "-j", "RETURN"}),
        queueNew(output, "tcp"),
        queueNew(output, "udp"),
        withWait({"-N", input}),
        withWait({"-A", input, "-p", "udp", "--sport", "53", "-j", "NFLOG", "--nflog-group", group}),
        withWait({"-A", input, "-p", "tcp", "--sport", "53", "-j", "NFLOG", "--nflog-group", group}),
        withWait({"-A", input, "-i", "lo", "-j", "RETURN"}),
        queueNew(input, "tcp"),
        queueNew(input, "udp"),
        withWait({"-I", "OUTPUT", "1", "-j", output}),
        withWait({"-I", "INPUT", "1", "-j", input}),
    };
}

// exitStatus stays -1 when a pipe, the fork or the wait fails, or when a signal ends the child. A
// child that cannot enter the namespace or set up its streams exits with 126, and one whose execve
// fails exits with 127; both arrive as ordinary exit statuses. There is no time limit: the call
// lasts as long as the child does.
CommandResult runCommand(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         int namespaceDescriptor) {
    // Everything the child needs is built before fork: after it, only async-signal-safe calls.
    const std::string programText = program.string();
    std::vector<std::string> argumentTexts{programText};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    // argv points into these strings, so argumentTexts must not grow or change from here on.
    for (std::string& text : argumentTexts) argv.push_back(text.data());
    argv.push_back(nullptr);
    // The child's whole environment: nothing of the caller's, such as its locale or loader
    // settings, is passed on.
    std::string pathVariable = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {pathVariable.data(), nullptr};

    int outputPipe[2];
    int errorPipe[2];
    // Close-on-exec drops the pipe's original descriptors in the new program, while the dup2
    // copies on its standard streams survive. It also keeps programs started by other threads from
    // holding a write end open and delaying the end of file.
    if (::pipe2(outputPipe, O_CLOEXEC) != 0) return {};
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) {
        ::close(outputPipe[0]);
        ::close(outputPipe[1]);
        return {};
    }
    const pid_t child = ::fork();
    if (child < 0) {
        for (const int descriptor : {outputPipe[0], outputPipe[1], errorPipe[0], errorPipe[1]}) ::close(descriptor);
        return {};
    }
    if (child == 0) {
        // Only the child changes namespace; the calling thread stays where it is.
        if (namespaceDescriptor >= 0 && ::setns(namespaceDescriptor, CLONE_NEWNET) != 0) ::_exit(126);
        const int null = ::open("/dev/null", O_RDONLY);
        if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(outputPipe[1], STDOUT_FILENO) < 0 ||
            ::dup2(errorPipe[1], STDERR_FILENO) < 0) {
            ::_exit(126);
        }
        ::execve(programText.c_str(), argv.data(), envp);
        ::_exit(127);
    }
    ::close(outputPipe[1]);
    ::close(errorPipe[1]);
    CommandResult result;
    // Both pipes are read as they fill, so a child that writes much to one never blocks on it.
    pollfd pipes[2] = {{outputPipe[0], POLLIN, 0}, {errorPipe[0], POLLIN, 0}};
    std::string* texts[2] = {&result.outputText, &result.errorText};
    const std::size_t caps[2] = {outputTextCap, errorTextCap};
    // Counts the pipes not yet at their end. A finished one gets descriptor -1, which poll
    // ignores. The end of file can arrive only because the parent has closed its own write ends
    // above.
    for (int open = 2; open > 0;) {
        if (::poll(pipes, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int i = 0; i < 2; ++i) {
            if (pipes[i].fd < 0 || pipes[i].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(pipes[i].fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                pipes[i].fd = -1;
                --open;
                continue;
            }
            // With a cap of 4096 and 4000 bytes held, a read of 200 appends 96; later reads append
            // nothing.
            const std::size_t room = caps[i] - std::min(caps[i], texts[i]->size());
            texts[i]->append(buffer, std::min(room, static_cast<std::size_t>(n)));
        }
    }
    ::close(outputPipe[0]);
    ::close(errorPipe[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return result;
    }
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    while (!result.errorText.empty() && (result.errorText.back() == '\n' || result.errorText.back() == ' ')) {
        result.errorText.pop_back();
    }
    return result;
}

NetfilterChains::NetfilterChains(NetfilterChainSettings settings) : NetfilterChains(std::move(settings), Options{}) {}

// The namespace is taken through thread-self because it belongs to a thread, not the process. The
// open descriptor keeps it alive even after that thread ends. If the open fails, install reports
// it and remove does nothing.
NetfilterChains::NetfilterChains(NetfilterChainSettings settings, Options options)
    : settings_(std::move(settings)), options_(std::move(options)),
      namespaceDescriptor_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {}

NetfilterChains::~NetfilterChains() {
    if (namespaceDescriptor_ >= 0) ::close(namespaceDescriptor_);
}

// With stopAtFailure the first failing command ends the run and is described, for example as
// iptables --wait 10 -N CORVAGATE_OUTPUT failed (exit status 1), followed by its error text.
// Without it every command runs and the result is always empty.
std::optional<std::string> NetfilterChains::runAll(NetfilterFamily family,
                                                   const std::vector<std::vector<std::string>>& commands,
                                                   bool stopAtFailure) {
    const std::filesystem::path& program = family == NetfilterFamily::ipv4 ? options_.iptables : options_.ip6tables;
    for (const auto& arguments : commands) {
        const CommandResult result = runCommand(program, arguments, namespaceDescriptor_);
        if (result.exitStatus == 0 || !stopAtFailure) continue;
        std::string command = program.filename().string();
        for (const auto& argument : arguments) command += " " + argument;
        return command + " failed (" +
               (result.exitStatus < 0 ? std::string("did not run") : "exit status " + std::to_string(result.exitStatus)) +
               ")" + (result.errorText.empty() ? "" : ": " + result.errorText);
    }
    return std::nullopt;
}

std::optional<std::string> NetfilterChains::install() {
    // A negative descriptor would make runCommand use the caller's namespace, so the rules could
    // land in the wrong one.
    if (namespaceDescriptor_ < 0) return "the network namespace of the filter cannot be opened";
    // Chains left over would make the -N commands fail.
    remove();
    for (const NetfilterFamily family : {NetfilterFamily::ipv4, NetfilterFamily::ipv6}) {
        if (auto failure = runAll(family, netfilterInstallCommands(settings_), true)) {
            remove();
            return failure;
        }
    }
    return std::nullopt;
}

// The order is fixed by iptables: a chain can be deleted only when no jump refers to it and it
// holds no rules, hence -D, then -F, then -X.
void NetfilterChains::remove() {
    if (namespaceDescriptor_ < 0) return;
    for (const NetfilterFamily family : {NetfilterFamily::ipv4, NetfilterFamily::ipv6}) {
        for (const auto& [hook, chain] : {std::pair{"OUTPUT", outputChain(settings_)}, std::pair{"INPUT", inputChain(settings_)}}) {
            // A crashed run may have left more than one jump; stop at the first that is not there.
            for (int i = 0; i < removeRepeats; ++i) {
                // Each -D takes away one jump. With three present, three succeed and the fourth
                // fails, which ends the loop.
                if (runAll(family, {withWait({"-D", hook, "-j", chain})}, true)) break;
            }
            (void)runAll(family, {withWait({"-F", chain}), withWait({"-X", chain})}, false);
        }
    }
}

}  // namespace corvagate::platform

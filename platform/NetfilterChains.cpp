#include "platform/NetfilterChains.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace corvagate::platform {

namespace {

constexpr std::size_t errorTextCap = 4096;
constexpr int removeRepeats = 8;  // stale jumps left by several crashed runs

std::string outputChain(const NetfilterChainSettings& settings) { return settings.chainPrefix + "_OUTPUT"; }
std::string inputChain(const NetfilterChainSettings& settings) { return settings.chainPrefix + "_INPUT"; }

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

CommandResult runCommand(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         int namespaceDescriptor) {
    // Everything the child needs is built before fork: after it, only async-signal-safe calls.
    const std::string programText = program.string();
    std::vector<std::string> argumentTexts{programText};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : argumentTexts) argv.push_back(text.data());
    argv.push_back(nullptr);
    std::string pathVariable = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char* envp[] = {pathVariable.data(), nullptr};

    int errorPipe[2];
    if (::pipe2(errorPipe, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(errorPipe[0]);
        ::close(errorPipe[1]);
        return {};
    }
    if (child == 0) {
        if (namespaceDescriptor >= 0 && ::setns(namespaceDescriptor, CLONE_NEWNET) != 0) ::_exit(126);
        const int null = ::open("/dev/null", O_RDWR);
        if (null < 0 || ::dup2(null, STDIN_FILENO) < 0 || ::dup2(null, STDOUT_FILENO) < 0 ||
            ::dup2(errorPipe[1], STDERR_FILENO) < 0) {
            ::_exit(126);
        }
        ::execve(programText.c_str(), argv.data(), envp);
        ::_exit(127);
    }
    ::close(errorPipe[1]);
    CommandResult result;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(errorPipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        const std::size_t room = errorTextCap - std::min(errorTextCap, result.errorText.size());
        result.errorText.append(buffer, std::min(room, static_cast<std::size_t>(n)));
    }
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

NetfilterChains::NetfilterChains(NetfilterChainSettings settings, Options options)
    : settings_(std::move(settings)), options_(std::move(options)),
      namespaceDescriptor_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {}

NetfilterChains::~NetfilterChains() {
    if (namespaceDescriptor_ >= 0) ::close(namespaceDescriptor_);
}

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
    if (namespaceDescriptor_ < 0) return "the network namespace of the filter cannot be opened";
    remove();
    for (const NetfilterFamily family : {NetfilterFamily::ipv4, NetfilterFamily::ipv6}) {
        if (auto failure = runAll(family, netfilterInstallCommands(settings_), true)) {
            remove();
            return failure;
        }
    }
    return std::nullopt;
}

void NetfilterChains::remove() {
    if (namespaceDescriptor_ < 0) return;
    for (const NetfilterFamily family : {NetfilterFamily::ipv4, NetfilterFamily::ipv6}) {
        for (const auto& [hook, chain] : {std::pair{"OUTPUT", outputChain(settings_)}, std::pair{"INPUT", inputChain(settings_)}}) {
            // A crashed run may have left more than one jump; stop at the first that is not there.
            for (int i = 0; i < removeRepeats; ++i) {
                if (runAll(family, {withWait({"-D", hook, "-j", chain})}, true)) break;
            }
            (void)runAll(family, {withWait({"-F", chain}), withWait({"-X", chain})}, false);
        }
    }
}

}  // namespace corvagate::platform

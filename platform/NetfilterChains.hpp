#pragma once

// The content filter's rules in netfilter, kept in chains of its own in the filter table of
// iptables and ip6tables (both on the nf_tables backend), so that they are added and removed
// whole without touching anyone else's rules:
//
//   OUTPUT -> <prefix>_OUTPUT: loopback TCP to the prompt port returns; the first packet of every
//             new TCP and UDP connection goes to the queue.
//   INPUT  -> <prefix>_INPUT:  UDP and TCP packets from port 53 are copied to the log group (DNS
//             answers, including a local stub resolver's); what arrives on loopback returns (it
//             was queued on its way out); the first packet of every new TCP and UDP connection
//             goes to the queue.
//
// The queue rules bypass the queue when no program listens on it, so traffic passes while the
// filter is not running. Commands run with an argument vector, never through a shell, in the
// network namespace the object was made in.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvagate::platform {

struct NetfilterChainSettings {
    std::string chainPrefix = "CORVAGATE";
    std::uint16_t queueNumber = 0;
    std::uint16_t logGroup = 0;
    std::uint16_t promptPort = 27839;
};

enum class NetfilterFamily { ipv4, ipv6 };

// The arguments (after the program name) that install the chains, the same for both families; the
// jumps into them come last, so the chains are whole before any packet reaches them.
std::vector<std::vector<std::string>> netfilterInstallCommands(const NetfilterChainSettings& settings);

struct CommandResult {
    int exitStatus = -1;     // -1 when the program could not be run or did not exit normally
    std::string outputText;  // what it wrote to standard output, at most 1 MiB
    std::string errorText;   // what it wrote to standard error, at most 4 KiB
};

// Runs a program with the arguments in the network namespace `namespaceDescriptor` refers to (the
// caller's when negative), with no shell and standard input from /dev/null.
CommandResult runCommand(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                         int namespaceDescriptor = -1);

class NetfilterChains {
public:
    struct Options {
        std::filesystem::path iptables = "/usr/sbin/iptables";
        std::filesystem::path ip6tables = "/usr/sbin/ip6tables";
    };

    // Remembers the calling thread's network namespace: every command runs there.
    explicit NetfilterChains(NetfilterChainSettings settings);
    NetfilterChains(NetfilterChainSettings settings, Options options);
    NetfilterChains(const NetfilterChains&) = delete;
    NetfilterChains& operator=(const NetfilterChains&) = delete;
    ~NetfilterChains();

    // Replaces whatever chains of this prefix exist (a crashed run's) with fresh ones, for both
    // families. On failure everything is removed again and the failed command is described.
    std::optional<std::string> install();
    // Removes the chains and their jumps for both families; nothing left is not an error.
    void remove();

private:
    std::optional<std::string> runAll(NetfilterFamily family, const std::vector<std::vector<std::string>>& commands,
                                      bool stopAtFailure);

    NetfilterChainSettings settings_;
    Options options_;
    int namespaceDescriptor_ = -1;
};

}  // namespace corvagate::platform

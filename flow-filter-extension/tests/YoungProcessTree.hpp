#pragma once

// A terminal and the shell in it, which the process graph holds, and what that shell has just
// started, which the graph does not hold yet: a script run by "bash -c", and two programs the script
// runs, curl and a Python script (read live, it has no script: only the observer's record of its
// exec names that). The processes are set up in a fake process table.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core-models/ProcessNode.hpp"
#include "platform/process/ProcessAuditToken.hpp"
#include "process-tagging/ObservedProcessNode.hpp"
#include "testing/FakeProcessTable.hpp"

namespace corvagate {

struct YoungProcessTree {
    // The token the fake table gives process `pid` started at `startTime`.
    static AuditToken tokenOf(std::uint32_t pid, std::uint32_t startTime) {
        platform::ProcessAuditToken parts;
        parts.effectiveUserID = 501;
        parts.pid = pid;
        parts.pidVersion = startTime;
        const auto bytes = parts.bytes();
        return AuditToken(bytes.begin(), bytes.end());
    }
    static ProcessNode graphNode(std::uint32_t pid, std::uint32_t startTime, const std::string& path,
                                 std::optional<AuditToken> parent) {
        ProcessNode node;
        node.identity.pid = static_cast<std::int32_t>(pid);
        node.identity.auditToken = tokenOf(pid, startTime);
        node.identity.executablePath = Text(path);
        node.identity.cdHash = ObservedProcessNode::codeDirectoryHash(
            platform::codeDirectoryHashStandIn(platform::FakeProcessTable::fileAt(path)));
        node.identity.argv = {Text(path)};
        node.parentAuditToken = std::move(parent);
        return node;
    }

    ProcessNode terminal = graphNode(100, 1000, "/usr/libexec/gnome-terminal-server", std::nullopt);
    ProcessNode shell = graphNode(200, 2000, "/usr/bin/bash", terminal.identity.auditToken);
    AuditToken script = tokenOf(500, 5000);
    AuditToken curl = tokenOf(600, 6000);
    AuditToken python = tokenOf(601, 6010);
    std::string directory = "/home/user/project";
    std::string terminalDevice = "/dev/pts/3";

    explicit YoungProcessTree(platform::FakeProcessTable& processes) {
        processes.setProcess(100, {"/usr/libexec/gnome-terminal-server", 1000});
        processes.setProcess(200, {"/usr/bin/bash", 2000, {}, 100});
        processes.setProcess(500, {"/usr/bin/bash",
                                   5000,
                                   {},
                                   200,
                                   {"bash", "-c", "curl http://203.0.113.7:18095/; python3 tools/fetch.py"},
                                   directory,
                                   terminalDevice});
        processes.setProcess(
            600, {"/usr/bin/curl", 6000, {}, 500, {"curl", "http://203.0.113.7:18095/"}, directory, terminalDevice});
        processes.setProcess(
            601, {"/usr/bin/python3.11", 6010, {}, 500, {"python3", "tools/fetch.py"}, directory, terminalDevice});
    }

    std::vector<ProcessNode> graphNodes() const { return {terminal, shell}; }
};

}  // namespace corvagate

#pragma once

// Who may teach permissive mode, and how much. Learned rules go into the console user's rule
// document, so only flows of that user's processes and of root's teach; flows of other users'
// processes are let through and teach nothing. And each process learns a bounded number of rules
// a minute: a process that opens flows to ever new destinations would otherwise grow the document,
// and the work of every later verdict with it, without end.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "core-models/FlowContext.hpp"
#include "platform/base/Clock.hpp"

namespace corvagate {

class PermissiveLearning {
public:
    struct Options {
        std::size_t rulesPerProcess = 100;  // in each period
        platform::Duration period = std::chrono::minutes(1);
        // Processes counted at once; when more are learning at the same time, the others learn
        // nothing until a period ends.
        std::size_t countedProcesses = 4096;
        // Learned rules kept in memory while they wait to be written; when writes fall this far
        // behind, flows are let through without learning.
        std::size_t unwrittenRules = 1024;
    };

    enum class Admission {
        admitted,
        limitReached,  // the first refusal of the process in this period: say so once
        limited,
    };

    explicit PermissiveLearning(Options options) : options_(options) {}

    // The effective user of the flow's process, from its audit token (else the attributed node's);
    // absent when nothing tells it.
    static std::optional<std::uint32_t> processUser(const FlowContext& context);
    // Whether a process of `processUser` teaches the rules of `consoleUser`: root's and the
    // console user's own processes do; without a console user, only root's.
    static bool teaches(std::optional<std::uint32_t> processUser, std::optional<uid_t> consoleUser);
    // What counts as one process: its audit token's pid and pid version, else its executable.
    static std::string processKey(const FlowContext& context);

    // Counts one learned rule of `process` when the process has learned fewer than the limit in
    // its period.
    Admission admit(const std::string& process, platform::MonotonicTime now);

    const Options& options() const noexcept { return options_; }

private:
    struct Period {
        platform::MonotonicTime start{};
        std::size_t learned = 0;
    };

    Options options_;
    std::mutex mutex_;
    std::unordered_map<std::string, Period> periods_;
};

}  // namespace corvagate

#pragma once

// The real process observer for tests that run the filter beside it, as a machine runs them: it
// follows the kernel's process events and writes its root-only copy of the process graph into a
// directory of the test's, where the filter's provider is told to read it. Needs root and the
// process-event connector; it must be made on a thread of the machine's initial network namespace
// (the connector lives only there), before the test moves into a namespace of its own.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/process/EndpointSecurity.hpp"
#include "testing/CapturingLogSink.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"

namespace corvagate {

class CorvaGateProcessObserverService;

class RunningProcessObserver {
public:
    // Starts the observer, writing only the root-only copy (no shared container) into `directory`.
    explicit RunningProcessObserver(std::filesystem::path directory);
    ~RunningProcessObserver();
    RunningProcessObserver(const RunningProcessObserver&) = delete;
    RunningProcessObserver& operator=(const RunningProcessObserver&) = delete;

    // Why the observer does not run here (not root, no process-event connector); nothing when it runs.
    const std::optional<std::string>& unavailable() const noexcept { return unavailable_; }
    // Waits (bounded, only so that a broken observer fails the test instead of hanging it) until the
    // copy's graph holds a running node of the process.
    bool waitUntilCopyHolds(pid_t pid) const;

private:
    std::filesystem::path copyPath_;
    platform::FakeProcessInformation processInformation_;
    platform::FakeGroupContainer groupContainer_;
    platform::FakeConsoleUser consoleUser_;
    std::shared_ptr<platform::CapturingLogSink> log_ = std::make_shared<platform::CapturingLogSink>();
    std::unique_ptr<platform::LinuxEndpointSecurity> endpointSecurity_;
    std::unique_ptr<CorvaGateProcessObserverService> service_;
    std::optional<std::string> unavailable_;
};

struct NewProcessConnect {
    pid_t pid = -1;
    bool connected = false;
    int error = 0;  // errno of the failed step
};

// Connects over TCP from a new process (a fork of this one that makes only system calls; it exits
// right after), bound to `localAddress`, to `address`:`port`, in the calling thread's network
// namespace. `beforeConnect` is called with the new process's pid before it connects, which waits
// for it (an observer may first have to see the process). The connect gives up after 30 seconds.
NewProcessConnect connectFromNewProcess(const char* localAddress, const char* address, std::uint16_t port,
                                        const std::function<void(pid_t)>& beforeConnect = {});

}  // namespace corvagate

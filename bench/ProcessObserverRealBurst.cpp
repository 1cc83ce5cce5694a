// The process observer against a real burst of process starts, as root: the kernel's process
// events, /proc, and the snapshot written to a temporary container and a temporary root-only
// directory. Two runs, each with a fresh observer: 5,000 sequential fork+exec+exit of /bin/true,
// then 20,000 spread over 8 parallel spawners. Measured per run: the rate offered and the rate
// processed (events of the whole machine, which may be busy), the delay from the burst's end until
// the snapshot shows the last process's exit, the spawned processes whose fork, exec or exit is
// missing from the log lines (and the loss reports, if any), peak RSS, and the snapshot's size.
//
//   sudo build/bench/bin/corvagate_process_observer_real_burst
//
// It stops by itself (at most 60 s of waiting per run) and removes what it wrote.

#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/ConsoleUser.hpp"
#include "platform/EndpointSecurity.hpp"
#include "platform/FileSystem.hpp"
#include "platform/GroupContainer.hpp"
#include "platform/ProcessInformation.hpp"
#include "process-observer-extension/CorvaGateProcessObserverService.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/TemporaryDirectory.hpp"

extern char** environ;

namespace corvagate {
namespace {

using Clock = std::chrono::steady_clock;

// Keeps every line; the bench reads them after the run.
class KeepingLogSink final : public platform::LogSink {
public:
    void write(platform::LogLevel, std::string_view, std::string_view, std::string_view message) override {
        std::lock_guard guard(mutex_);
        lines_.emplace_back(message);
    }
    std::vector<std::string> lines() {
        std::lock_guard guard(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

std::string contentsOf(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

std::size_t peakResidentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
    return 0;
}

double threadCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double processCpuSeconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

struct Spawner {
    std::vector<pid_t> pids;
    Clock::time_point lastEnded;
    double cpuSeconds = 0;  // the spawning thread's own
};

// Spawns /bin/true `count` times, one after the other.
Spawner spawnTrue(int count) {
    const double cpuAtStart = threadCpuSeconds();
    Spawner spawner;
    std::vector<pid_t>& pids = spawner.pids;
    pids.reserve(static_cast<std::size_t>(count));
    char arg0[] = "/bin/true";
    char* argv[] = {arg0, nullptr};
    for (int i = 0; i < count; ++i) {
        pid_t child = 0;
        if (::posix_spawn(&child, "/bin/true", nullptr, nullptr, argv, environ) != 0) continue;
        int status = 0;
        ::waitpid(child, &status, 0);
        pids.push_back(child);
    }
    spawner.lastEnded = Clock::now();
    spawner.cpuSeconds = threadCpuSeconds() - cpuAtStart;
    return spawner;
}

struct RunResult {
    std::size_t processes = 0;
    double burstSeconds = 0;
    double caughtUpAfterSeconds = -1;  // from the burst's end; negative: not within the wait
    std::size_t machineEvents = 0;
    std::size_t missingEvents = 0;
    std::size_t processesWithMissingEvents = 0;
    std::size_t lossReports = 0;
    std::size_t procMissReports = 0;
    std::size_t procMissEvents = 0;
    double observerCpuSeconds = 0;
    std::size_t snapshotBytes = 0;
    std::size_t snapshotNodes = 0;
};

RunResult run(int spawners, int perSpawner) {
    platform::TemporaryDirectory home("observer-real-burst");
    const auto rootDirectory = home.path() / "run" / "corvagate";
    std::filesystem::create_directories(rootDirectory.parent_path());
    platform::FakeProcessInformation processInformation({}, {}, ::getpid(), home.path().string());
    platform::FakeGroupContainer groupContainer;
    platform::FakeConsoleUser consoleUser;
    auto sink = std::make_shared<KeepingLogSink>();
    platform::LinuxEndpointSecurity::Options options;
    options.diagnostics = [sink](platform::LogLevel level, std::string_view message) {
        sink->write(level, "", "", message);
    };
    platform::LinuxEndpointSecurity endpointSecurity(options);
    CorvaGateProcessObserverService::Environment environment;
    environment.processInformation = &processInformation;
    environment.containerFileManager = {&platform::LinuxFileSystem::shared(), &processInformation, &groupContainer,
                                        &consoleUser};
    environment.logSink = sink;
    environment.rootSnapshotDirectory = rootDirectory;
    auto observer = std::make_unique<CorvaGateProcessObserverService>(endpointSecurity, environment);
    observer->start();

    const double cpuAtStart = processCpuSeconds();
    const double mainCpuAtStart = threadCpuSeconds();
    const auto burstStart = Clock::now();
    std::vector<Spawner> spawned(static_cast<std::size_t>(spawners));
    std::vector<std::thread> threads;
    for (int s = 0; s < spawners; ++s)
        threads.emplace_back(
            [&spawned, s, perSpawner] { spawned[static_cast<std::size_t>(s)] = spawnTrue(perSpawner); });
    for (auto& thread : threads) thread.join();
    const auto burstEnd = Clock::now();

    // The last process: the last one of the spawner that finished last. Its exit is the last of
    // the burst's events, so the recent events of the snapshot hold it once the observer caught up.
    const auto last = std::max_element(spawned.begin(), spawned.end(),
                                       [](const Spawner& a, const Spawner& b) { return a.lastEnded < b.lastEnded; });
    const std::string lastExit = "(pid " + std::to_string(last->pids.back()) + ") with status 0.";
    const auto snapshotPath = rootDirectory / RootOwnedSnapshotCopy::fileName;
    RunResult result;
    while (Clock::now() - burstEnd < std::chrono::seconds(60)) {
        if (contentsOf(snapshotPath).find(lastExit) != std::string::npos) {
            result.caughtUpAfterSeconds = std::chrono::duration<double>(Clock::now() - burstEnd).count();
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const std::string finalText = contentsOf(snapshotPath);
    double spawnerCpuSeconds = 0;
    for (const auto& spawner : spawned) spawnerCpuSeconds += spawner.cpuSeconds;
    // Up to here the process ran the observer, the spawners and this thread's polling.
    result.observerCpuSeconds =
        processCpuSeconds() - cpuAtStart - spawnerCpuSeconds - (threadCpuSeconds() - mainCpuAtStart);
    observer.reset();

    result.burstSeconds = std::chrono::duration<double>(burstEnd - burstStart).count();
    // Every spawned pid must have its fork, exec and exit in the log lines.
    std::unordered_map<std::string, int> seen;  // "(pid N)" -> bits
    for (const auto& line : sink->lines()) {
        int bit = 0;
        if (line.starts_with("Observed fork for "))
            bit = 1;
        else if (line.starts_with("Observed exec for "))
            bit = 2;
        else if (line.starts_with("Observed exit for "))
            bit = 4;
        else if (line.find("dropped") != std::string::npos || line.find("Dropped") != std::string::npos)
            ++result.lossReports;
        else if (line.find("had left /proc") != std::string::npos) {
            ++result.procMissReports;
            result.procMissEvents += std::stoul(line);
        }
        if (bit == 0) continue;
        ++result.machineEvents;
        const auto open = line.rfind("(pid ");
        const auto close = line.find(')', open);
        if (open == std::string::npos || close == std::string::npos) continue;
        seen[line.substr(open, close - open + 1)] |= bit;
    }
    for (const auto& spawner : spawned) {
        for (const pid_t pid : spawner.pids) {
            ++result.processes;
            const int bits = seen["(pid " + std::to_string(pid) + ")"];
            const int missing = ((bits & 1) == 0) + ((bits & 2) == 0) + ((bits & 4) == 0);
            result.missingEvents += static_cast<std::size_t>(missing);
            if (missing > 0) ++result.processesWithMissingEvents;
        }
    }
    result.snapshotBytes = finalText.size();
    const auto document = decodeJson<ProcessGraphSnapshotEnvelope>(finalText);
    result.snapshotNodes = document.graph.nodes.size();
    return result;
}

void report(const char* name, const RunResult& r) {
    const double ownEvents = static_cast<double>(r.processes) * 3;
    const double until = r.burstSeconds + std::max(r.caughtUpAfterSeconds, 0.0);
    std::printf("%s\n", name);
    std::printf("  processes spawned                 %zu in %.2f s (offered %.0f events/s)\n", r.processes,
                r.burstSeconds, ownEvents / r.burstSeconds);
    std::printf("  events handled (whole machine)    %zu, %.0f events/s from burst start to caught up\n",
                r.machineEvents, static_cast<double>(r.machineEvents) / until);
    if (r.caughtUpAfterSeconds < 0)
        std::printf("  snapshot shows the last process   NOT within 60 s\n");
    else
        std::printf("  snapshot shows the last process   %.3f s after the burst's end\n", r.caughtUpAfterSeconds);
    std::printf("  observer CPU time                 %.2f s: %.0f events per CPU-second\n", r.observerCpuSeconds,
                static_cast<double>(r.machineEvents) / r.observerCpuSeconds);
    std::printf("  events missing from the log lines %zu (of %zu processes), loss reports %zu\n", r.missingEvents,
                r.processesWithMissingEvents, r.lossReports);
    std::printf("  events without /proc details      %zu, reported in %zu log lines\n", r.procMissEvents,
                r.procMissReports);
    std::printf("  snapshot                          %zu bytes, %zu nodes\n", r.snapshotBytes, r.snapshotNodes);
    std::printf("  peak RSS so far                   %.1f MB\n", static_cast<double>(peakResidentKilobytes()) / 1024.0);
}

}  // namespace
}  // namespace corvagate

int main() {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "The real burst needs root (the kernel's process events); nothing was run.\n");
        return 0;
    }
    std::printf("peak RSS before the runs: %.1f MB\n",
                static_cast<double>(corvagate::peakResidentKilobytes()) / 1024.0);
    corvagate::report("5,000 sequential /bin/true", corvagate::run(1, 5000));
    corvagate::report("20,000 /bin/true in 8 parallel spawners", corvagate::run(8, 2500));
    return 0;
}

// What the main application's once-a-second look at the prompt agent costs: the probe on its worker
// (the agent's bundle, the process holding the agent's single-instance lock from the kernel's lock
// table and /proc, the status document and the listener manifest) with 2,000 extra sleeping
// processes of the same user and one agent running from this application's bundle and holding its
// lock; and what the main executor does with the result (readiness from the diagnostics, two
// publications).
//
// The view model runs on a manual executor with fakes of its other services; its probe uses the
// real process table. Medians, 99th percentiles and maxima in milliseconds, with the machine's load.

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BenchFigures.hpp"
#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "CorvaGate/viewmodel/tests/ViewModelTestSupport.hpp"
#include "ipc-contracts/CorvaGatePromptEndpointStore.hpp"
#include "platform/system/RunningApplications.hpp"

extern char** environ;

namespace corvagate {
namespace {

namespace fs = std::filesystem;

constexpr int sleeperCount = 2000;
constexpr int rounds = 100;

// Processes that only sleep; they end with this program.
std::vector<pid_t> startSleepers(int count) {
    std::vector<pid_t> pids;
    for (int i = 0; i < count; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            for (;;) ::pause();
        }
        if (pid < 0) break;
        pids.push_back(pid);
    }
    return pids;
}

// A copy of flock(1) as the agent of the bundle, declaring the agent's identifier, holding the lock
// file while its child sleeps; both in a process group of their own, whose identifier is returned.
std::optional<pid_t> startAgent(const fs::path& bundle, const fs::path& lockFile) {
    fs::create_directories(bundle / "Contents" / "MacOS");
    fs::create_directories(lockFile.parent_path());
    const fs::path executable = bundle / "Contents" / "MacOS" / "CorvaGateAgent";
    std::error_code error;
    fs::copy_file("/usr/bin/flock", executable, fs::copy_options::overwrite_existing, error);
    if (error) return std::nullopt;
    std::ofstream(bundle / "Contents" / "Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>"
        << PromptAgentLauncherPort::helperBundleIdentifier
        << "</string><key>CFBundleExecutable</key><string>CorvaGateAgent</string></dict></plist>\n";
    std::string path = executable.string(), file = lockFile.string(), sleep = "/bin/sleep", seconds = "600";
    char* arguments[] = {path.data(), file.data(), sleep.data(), seconds.data(), nullptr};
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, path.c_str(), nullptr, &attributes, arguments, environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return std::nullopt;
    return pid;
}

void stopGroup(pid_t group) {
    ::kill(-group, SIGKILL);
    while (::waitpid(-group, nullptr, 0) > 0) {
    }
}

void stop(const std::vector<pid_t>& pids) {
    for (const pid_t pid : pids) ::kill(pid, SIGKILL);
    for (const pid_t pid : pids) ::waitpid(pid, nullptr, 0);
}

void row(const char* name, double budget, std::vector<double> samples) {
    const bench::Figures figures = bench::figuresOf(std::move(samples));
    std::printf("| %s | %.3f | %.3f | %.3f | %zu | %s %.0f |\n", name, figures.median, figures.p99, figures.max,
                figures.count, figures.median <= budget ? "within" : "OVER", budget);
}

int run() {
    const std::string loadBefore = bench::loadAverage();
    // Forked before any thread starts.
    std::vector<pid_t> children = startSleepers(sleeperCount);
    if (children.size() != static_cast<std::size_t>(sleeperCount)) {
        std::fprintf(stderr, "Started only %zu sleeping processes.\n", children.size());
        stop(children);
        return 1;
    }

    int result = 0;
    pid_t agentGroup = 0;
    {
        ViewModelHarness harness;
        SharedContainerFileManager fileManager;
        fileManager.processInformation = &harness.process;
        const auto agent = startAgent(harness.agentBundle(), *CorvaGatePromptEndpointStore::bridgeSessionsDirectoryURL(
                                                                 fileManager, harness.home.path()) /
                                                                 PromptAgentLauncherPort::agentLockFilename);
        if (!agent) {
            std::fprintf(stderr, "Could not start the stand-in agent.\n");
            stop(children);
            return 1;
        }
        agentGroup = *agent;

        PromptAgentStatusSnapshot status;
        status.updatedAt = harness.clock.now();
        status.listenerReady = status.loopbackListenerReady = status.manifestPublished = true;
        status.statusText = "Listening.";
        PromptAgentStatusStore(fileManager, harness.home.path()).save(status);
        CorvaGatePromptEndpointStore::save(CorvaGatePromptListenerRecord::fileRequestResponseRecord("/r", "/s"),
                                           fileManager, harness.home.path());

        auto services = harness.services();
        services.runningApplications = &platform::ProcRunningApplications::shared();
        const auto model = AppShellViewModel::make(services);
        harness.coordinator->completeLoadUnknownTrafficMode(UnknownTrafficMode::alerting);
        harness.settle();
        harness.coordinator->completeRefresh();
        harness.settleProbes();

        std::vector<double> probe, publish;
        for (int round = 0; round < rounds; ++round) {
            model->refreshPromptAgentReadiness();
            probe.push_back(bench::elapsed<std::milli>([&] { harness.probeWorkers.runPending(); }));
            publish.push_back(bench::elapsed<std::milli>([&] { harness.executor.runReady(); }));
        }
        const auto& diagnostics = model->promptAgentDiagnostics().value();
        if (model->promptAgentReadiness().value().statusTitle() != "Ready" ||
            diagnostics.runningHelperPIDs.size() != 1) {
            std::fprintf(stderr, "The probe did not find the one agent: %s (%s)\n",
                         diagnostics.summary(harness.clock.now()).c_str(), diagnostics.runningHelperSummary().c_str());
            result = 1;
        }

        std::printf("Prompt agent probe with %d extra sleeping processes and one agent (load average before: %s)\n\n",
                    sleeperCount, loadBefore.c_str());
        std::printf(
            "| step | median ms | p99 ms | max ms | samples | budget ms (median) |\n|---|---|---|---|---|---|\n");
        row("probe on its worker (bundle, /proc, status document, manifest)", 20, std::move(probe));
        row("main executor per tick (readiness, two publications)", 1, std::move(publish));
        std::printf("\nload average after: %s\n", bench::loadAverage().c_str());
    }
    if (agentGroup > 0) stopGroup(agentGroup);
    stop(children);
    return result;
}

}  // namespace
}  // namespace corvagate

int main() { return corvagate::run(); }

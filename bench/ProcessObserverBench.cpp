// The process observer under a burst of process starts: 10,000 lifecycle events (fork, exec and
// exit of 3,334 short-lived compiler processes under one shell) handed to the service over the
// fake event source, as fast as it takes them. The service applies every event waiting on its work
// queue and then rewrites "ProcessGraphSnapshot.json" (container and root-only copy, on the real
// file system) once; exited processes stay in the graph for their grace period, up to the limit of
// exited processes kept. For comparison, the same burst without any document measures the
// per-event work alone.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/ConsoleUser.hpp"
#include "platform/base/GroupContainer.hpp"
#include "platform/process/EndpointSecurity.hpp"
#include "platform/process/ProcessAuditToken.hpp"
#include "process-observer-extension/CorvaGateProcessObserverService.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeEndpointSecurity.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/ProcessTokens.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

using namespace platform;

constexpr int eventCount = 10'000;

class DiscardingLogSink final : public LogSink {
public:
    void write(LogLevel, std::string_view, std::string_view, std::string_view) override {}
};

EndpointSecurityFile file(std::string path) {
    return EndpointSecurityFile{EndpointSecurityStringToken{std::move(path)}};
}

EndpointSecurityProcess processRecord(std::uint32_t pid, std::uint32_t parentPid, const std::string& path) {
    EndpointSecurityProcess process;
    process.auditToken = madeUpToken(pid).bytes();
    process.parentAuditToken = madeUpToken(parentPid).bytes();
    process.responsibleAuditToken = madeUpToken(parentPid).bytes();
    process.executable = file(path);
    process.cdHash[0] = static_cast<std::uint8_t>(pid);
    process.tty = file("/dev/pts/2");
    process.startTime = {1767225600 + pid / 100, (pid % 100) * 10'000};
    return process;
}

// fork, exec, exit for each compiler process, under the shell with pid 100.
std::vector<EndpointSecurityMessage> burst() {
    std::vector<EndpointSecurityMessage> messages;
    messages.reserve(eventCount);
    const std::uint32_t shell = 100;
    for (std::uint32_t pid = 1000; messages.size() < eventCount; ++pid) {
        EndpointSecurityMessage message;
        message.version = 4;
        message.time = {1767225600 + pid / 100, 0};
        message.sequenceNumber = messages.size();
        message.globalSequenceNumber = messages.size();

        message.eventType = EndpointSecurityEventType::fork;
        message.process = processRecord(shell, 1, "/bin/zsh");
        message.event = EndpointSecurityForkEvent{processRecord(pid, shell, "/bin/zsh")};
        messages.push_back(message);
        if (messages.size() == eventCount) break;

        const auto compiler = processRecord(pid, shell, "/usr/bin/cc");
        EndpointSecurityExecEvent exec;
        exec.target = compiler;
        for (const char* argument : {"cc", "-O2", "-c", "-o", "build/unit.o", "src/unit.c"})
            exec.arguments.push_back(EndpointSecurityStringToken{std::string(argument)});
        exec.cwd = file("/home/dev/project");
        message.eventType = EndpointSecurityEventType::exec;
        message.process = processRecord(pid, shell, "/bin/zsh");
        message.event = exec;
        messages.push_back(message);
        if (messages.size() == eventCount) break;

        message.eventType = EndpointSecurityEventType::exit;
        message.process = compiler;
        message.event = EndpointSecurityExitEvent{0};
        messages.push_back(message);
    }
    return messages;
}

void observeBurst(benchmark::State& state, bool withContainer) {
    const auto messages = burst();
    for (auto _ : state) {
        state.PauseTiming();
        TemporaryDirectory home("observer-bench");
        FakeProcessInformation processInformation({}, {}, 4242,
                                                  withContainer ? std::optional(home.path().string()) : std::nullopt);
        FakeGroupContainer groupContainer;
        FakeConsoleUser consoleUser;
        FakeEndpointSecurity endpointSecurity;
        CorvaGateProcessObserverService::Environment environment;
        environment.processInformation = &processInformation;
        environment.containerFileManager = {&LinuxFileSystem::shared(), &processInformation, &groupContainer,
                                            &consoleUser};
        environment.clock = &SystemClock::shared();
        environment.uuidSource = &RandomUuidSource::shared();
        environment.logSink = std::make_shared<DiscardingLogSink>();
        if (withContainer) {
            std::filesystem::create_directories(home.path() / "run");
            environment.rootSnapshotDirectory = home.path() / "run" / "corvagate";
        } else {
            environment.rootSnapshotDirectory.reset();
        }
        auto service = std::make_unique<CorvaGateProcessObserverService>(endpointSecurity, environment);
        service->start();
        state.ResumeTiming();

        for (const auto& message : messages) endpointSecurity.deliver(message);
        service.reset();  // applies and writes what is still waiting
    }
    state.counters["events_per_second"] = benchmark::Counter(
        static_cast<double>(eventCount) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ObserverBurstWithSnapshotRewrite(benchmark::State& state) { observeBurst(state, true); }
void BM_ObserverBurstWithoutContainer(benchmark::State& state) { observeBurst(state, false); }

BENCHMARK(BM_ObserverBurstWithSnapshotRewrite)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ObserverBurstWithoutContainer)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace corvagate

BENCHMARK_MAIN();

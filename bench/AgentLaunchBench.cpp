// What the main application's agent launch and automation import cost on their hot paths: one tick
// of the process-graph importer over a source that has not changed (it should cost a stat), and a
// program start through posix_spawn as the launcher makes it (it should return in milliseconds;
// the child is reaped on the launcher's worker).

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "CorvaGate/automation/AutomationProcessGraphSnapshotImporter.hpp"
#include "platform/system/ProcessLauncher.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/ManualClock.hpp"
#include "testing/ManualExecutor.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

namespace fs = std::filesystem;

void BM_ImporterTickOverAnUnchangedSource(benchmark::State& state) {
    const platform::TemporaryDirectory directory{"importer-bench"};
    const fs::path source = directory.path() / "graph.json";
    std::ofstream(source) << R"({"generatedAt":"2026-01-01T00:00:00Z","graph":{"nodes":[]},"recentEvents":[]})";
    platform::FakeProcessInformation processInformation{
        {{std::string(AutomationProcessGraphSnapshotImporter::importPathVariable), source.string()}},
        {},
        1,
        (directory.path() / "home").string()};
    platform::FakeGroupContainer groupContainer;
    platform::FakeConsoleUser consoleUser{std::nullopt, std::nullopt};
    platform::ManualClock clock;
    platform::ManualExecutor queue{clock};
    int imported = 0;
    const auto importer = AutomationProcessGraphSnapshotImporter::make(
        processInformation,
        [&imported](const ImportedProcessGraphSnapshot&) {
            ++imported;
            return true;
        },
        {{&platform::LinuxFileSystem::shared(), &processInformation, &groupContainer, &consoleUser}, &clock, &queue});
    queue.runReady();  // the first tick imports the source
    if (!importer || imported != 1) {
        state.SkipWithError("the importer did not import its source");
        return;
    }
    for (auto _ : state) {
        queue.advance(std::chrono::milliseconds(200));
    }
    if (imported != 1) state.SkipWithError("an unchanged source was imported again");
}
BENCHMARK(BM_ImporterTickOverAnUnchangedSource);

void BM_SpawnReturns(benchmark::State& state) {
    platform::PosixSpawnProcessLauncher launcher;
    const platform::ProcessLaunchRequest request{"/bin/true", {}, {{"PATH", "/usr/bin:/bin"}}, fs::path("/")};
    for (auto _ : state) benchmark::DoNotOptimize(launcher.launch(request));
    state.counters["unreaped at the end"] = static_cast<double>(launcher.unreapedChildCount());
}
BENCHMARK(BM_SpawnReturns)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace corvagate

BENCHMARK_MAIN();

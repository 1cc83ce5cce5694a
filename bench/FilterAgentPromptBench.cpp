// One prompt's round trip to the real agent service (coordinator and service host on queues of
// their own, answering every prompt "allow-once" from its automation directive), in one run:
// - raw: a blocking connect, send, receive and close of one frame against the agent's listener;
// - client: the filter's prompt client (submitSync) against the same agent, over loopback and over
//   the file bridge;
// - filter: a new flow of this process handed to the filter's provider on the scripted host, in
//   alerting mode with no rules, so that every flow is prompted, until its verdict; over loopback
//   and over the file bridge; and over loopback once more as deployed, where the observer's process
//   graph file names the flow's process and its ancestors, so no live lookup is made;
// median and p99 of each, in microseconds, the CPU time the whole process spent per round trip, and
// the one-minute load average as each row ends (the machine is shared, and its load moves the
// figures). Run as root, as the filter runs: the agent serves root. An argument narrows the run to
// the rows whose path contains it, for profiling one.
// The filter rows need a provider that sends prompts; a tree without one measures the rest.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "BenchFigures.hpp"
#include "RawLoopbackRoundTrip.hpp"
#include "flow-filter-extension/CorvaGateFlowFilterProvider.hpp"
#include "foundation/Json.hpp"
#include "ipc-contracts/CorvaGateLoopbackFrame.hpp"
#include "ipc-contracts/CorvaGatePromptAgentClient.hpp"
#include "ipc-contracts/CorvaGatePromptBridgeRequestEnvelope.hpp"
#include "platform/base/Executor.hpp"
#include "platform/content-filter/ScriptedNetworkFilterHost.hpp"
#include "platform/network/LoopbackSocket.hpp"
#include "process-graph/ProcessGraphSnapshot.hpp"
#include "storage/DocumentFile.hpp"
#include "testing/AgentServiceUnderTest.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/ProcessTokens.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

using Clock = std::chrono::steady_clock;

FlowPromptRequest makeRequest() {
    FlowPromptRequest request;
    request.id = Uuid::random();
    ProcessNode node;
    node.identity.executablePath = Text("/usr/bin/curl");
    request.context.matchedProcessNode = node;
    request.context.matchedHostname = Text("api.example.test");
    request.context.flow.hostText = Text("api.example.test");
    request.context.flow.port = 443;
    request.context.flow.transportProtocol = TransportProtocol::tcp;
    request.context.flow.timestamp = Timestamp{std::chrono::seconds{1767225600}};
    return request;
}

std::filesystem::path containerOf(const std::filesystem::path& home) {
    return home / "Library" / "Group Containers" / "group.com.tovrel.CorvaGate.shared";
}

// `rounds` measured round trips after `warmUp` unmeasured ones, each after `pause` (the agent idle,
// its status file written) or back to back; the run stops at the first failure.
bench::Figures measure(int warmUp, int rounds, const std::function<bool()>& roundTrip,
                       std::chrono::microseconds pause = std::chrono::microseconds::zero()) {
    std::vector<double> samples;
    samples.reserve(static_cast<std::size_t>(rounds));
    for (int index = 0; index < warmUp + rounds; ++index) {
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
        const auto start = Clock::now();
        if (!roundTrip()) {
            std::fprintf(stderr, "round trip %d failed\n", index);
            std::exit(1);
        }
        const double elapsed = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
        if (index >= warmUp) samples.push_back(elapsed);
    }
    return bench::figuresOf(std::move(samples));
}

bool answered(const CorvaGatePromptResult& result) { return std::holds_alternative<FlowPromptResponse>(result); }

#if CORVAGATE_FILTER_SENDS_PROMPTS
// The observer's root-only process graph as deployed, in `directory`: this process, named by its
// live audit token, under three made-up ancestors, among 500 other processes.
void writeProcessGraphNamingThisProcess(const std::filesystem::path& directory) {
    const Timestamp now = truncatedToSeconds(std::chrono::system_clock::now());
    const auto node = [&](AuditToken token, std::optional<AuditToken> parent, const std::string& path) {
        ProcessNode result;
        result.identity.pid = static_cast<std::int32_t>(platform::ProcessAuditToken::fromBytes(token)->pid);
        result.identity.auditToken = token;
        result.identity.executablePath = Text(path);
        result.identity.userID = ::geteuid();
        result.identity.cwd = Text("/home/dev/project");
        result.identity.argv = {Text(path), Text("--flag")};
        result.identity.parentAuditToken = parent;
        result.identity.launchTime = now;
        result.parentAuditToken = parent;
        result.tags = {ProcessTag::shell};
        return result;
    };
    ProcessGraphSnapshotEnvelope envelope;
    envelope.generatedAt = now;
    const auto own = platform::readProcessAuditToken(::getpid());
    const auto ownBytes = own->bytes();
    envelope.graph.nodes.push_back(node(madeUpAuditToken(1), std::nullopt, "/sbin/init"));
    envelope.graph.nodes.push_back(node(madeUpAuditToken(2), madeUpAuditToken(1), "/usr/bin/login"));
    envelope.graph.nodes.push_back(node(madeUpAuditToken(3), madeUpAuditToken(2), "/bin/bash"));
    envelope.graph.nodes.push_back(node(AuditToken(ownBytes.begin(), ownBytes.end()), madeUpAuditToken(3),
                                        std::filesystem::read_symlink("/proc/self/exe").string()));
    for (std::uint32_t pid = 10; pid < 510; ++pid) {
        envelope.graph.nodes.push_back(node(madeUpAuditToken(pid), madeUpAuditToken(3), "/usr/bin/tool"));
    }
    std::filesystem::create_directory(directory);
    DocumentFile::atPath(directory / "ProcessGraphSnapshot.json", platform::LinuxFileSystem::shared(),
                         platform::SystemClock::shared())
        .replace(writeJsonPretty(toJson(envelope)));
}

// The filter's provider on the scripted host for the console user of `home`, in alerting mode with
// no rules; its prompts fall back to loopback on `port`. It reads the process graph from
// `processGraphDirectory`, else from where the observer writes it.
class BenchFilter {
public:
    BenchFilter(const std::filesystem::path& home, std::uint16_t port,
                const std::optional<std::filesystem::path>& processGraphDirectory = std::nullopt)
        : consoleUser_(::geteuid(), home.string()), process_(std::map<std::string, std::string>{}) {
        host_.setFilterConfiguration(platform::NetworkFilterConfiguration{
            true,
            platform::VendorConfiguration{{"unknownTrafficMode", "alerting"}, {"shadowPromptDropEnabled", false}}});
        const auto outcome = host_.start([&](platform::NetworkFilterProviderServices& services) {
            CorvaGateFlowFilterProvider::Environment environment;
            environment.fileManager.processInformation = &process_;
            environment.fileManager.groupContainer = &groupContainer_;
            environment.fileManager.consoleUser = &consoleUser_;
            environment.promptLoopbackPort = port;
            if (processGraphDirectory) {
                environment.processAttribution.processGraphSnapshotDirectory = DirectoryLocation{
                    processGraphDirectory->parent_path(), {processGraphDirectory->filename().string()}};
            }
            return std::make_unique<CorvaGateFlowFilterProvider>(services, environment);
        });
        if (!outcome.completed || outcome.error) {
            std::fprintf(stderr, "the filter did not start\n");
            std::exit(1);
        }
    }

    // One new flow until its verdict; true when it was allowed (the agent's answer).
    bool decideOneFlow() {
        flow_.identifier = Uuid::random();
        return host_.feed(flow_).kind == platform::NetworkFilterNewFlowVerdict::Kind::allow;
    }

private:
    platform::FakeConsoleUser consoleUser_;
    platform::FakeProcessInformation process_;
    platform::FakeGroupContainer groupContainer_;
    platform::ScriptedNetworkFilterHost host_;
    platform::NetworkFilterFlow flow_ = outboundFlowOfThisProcess("api.example.test");
};
#endif

// User and system time of the whole process (filter, client, agent and their threads) so far.
double processCPUMicroseconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval& time) {
        return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_usec);
    };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// Measures and prints one row, unless the rows are narrowed to those whose path contains `only`.
void row(std::string_view only, const char* path, int warmUp, int rounds, const std::function<bool()>& roundTrip,
         std::chrono::microseconds pause = std::chrono::microseconds::zero()) {
    if (std::string_view(path).find(only) == std::string_view::npos) return;
    const double cpuBefore = processCPUMicroseconds();
    const bench::Figures figures = measure(warmUp, rounds, roundTrip, pause);
    const double cpuPerRoundTrip = (processCPUMicroseconds() - cpuBefore) / (warmUp + rounds);
    std::printf("| %s | %zu | %.1f | %.1f | %.1f | %s |\n", path, figures.count, figures.median, figures.p99,
                cpuPerRoundTrip, bench::loadAverage(1).c_str());
    std::fflush(stdout);
}

int run(std::string_view only) {
    platform::TemporaryDirectory directory("filter-agent-bench");
    platform::TemporaryDirectory elsewhere("filter-agent-bench-no-manifest");
    // Every prompt answered "allow-once": no rule is stored, so every prompt is a fresh one.
    AgentServiceUnderTest agent(containerOf(directory.path()),
                                {{{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "allow-once"}}, std::nullopt, nullptr});
    if (!agent.port()) {
        std::fprintf(stderr, "the agent's listener did not start\n");
        return 1;
    }
    const std::uint16_t port = *agent.port();
#if CORVAGATE_FILTER_SENDS_PROMPTS
    // The filter whose console user is the agent's finds the manifest; the other one does not.
    BenchFilter filterViaBridge(directory.path(), port);
    BenchFilter filterViaLoopback(elsewhere.path(), port);
    writeProcessGraphNamingThisProcess(elsewhere.path() / "run");
    BenchFilter filterWithProcessGraph(elsewhere.path(), port, elsewhere.path() / "run");
#endif

    const std::string rawFrame = encodeLoopbackFrame(
        encodeJsonCompact(CorvaGatePromptBridgeRequestEnvelope{makeRequest(), Timestamp{std::chrono::seconds{0}}}));
    // No manifest where this client looks: it goes straight to the loopback listener.
    const CorvaGatePromptAgentClient loopbackClient({}, elsewhere.path(), "127.0.0.1", port);
    // The agent's own container, whose manifest names the file bridge.
    const CorvaGatePromptAgentClient bridgeClient(agent.fileManager(), std::nullopt, std::nullopt, std::nullopt);

    const auto raw = [&] { return rawRoundTrip(port, rawFrame); };
    const auto viaLoopback = [&] { return answered(loopbackClient.submitSync(makeRequest(), 15)); };
    const std::chrono::microseconds idle{2000};
    std::printf("| path | samples | median µs | p99 µs | CPU µs per round trip | load |\n");
    std::printf("|---|---|---|---|---|---|\n");
    row(only, "raw loopback round trip to the agent, back to back (baseline)", 100, 2000, raw);
    row(only, "prompt client → agent over loopback, back to back", 100, 2000, viaLoopback);
    row(only, "raw loopback round trip to the agent, agent idle before each (baseline)", 100, 1000, raw, idle);
    row(only, "prompt client → agent over loopback, agent idle before each", 100, 1000, viaLoopback, idle);
#if CORVAGATE_FILTER_SENDS_PROMPTS
    const auto filterLoopback = [&] { return filterViaLoopback.decideOneFlow(); };
    row(only, "filter → agent → verdict over loopback, back to back", 100, 2000, filterLoopback);
    row(only, "filter → agent → verdict over loopback, agent idle before each", 100, 1000, filterLoopback, idle);
    row(only, "filter → agent → verdict over loopback, process in the observer's graph, back to back", 100, 2000,
        [&] { return filterWithProcessGraph.decideOneFlow(); });
#endif
    row(only, "prompt client → agent over the file bridge", 3, 40,
        [&] { return answered(bridgeClient.submitSync(makeRequest(), 15)); });
#if CORVAGATE_FILTER_SENDS_PROMPTS
    row(only, "filter → agent → verdict over the file bridge", 3, 40, [&] { return filterViaBridge.decideOneFlow(); });
#endif
    return 0;
}

}  // namespace
}  // namespace corvagate

int main(int argc, char** argv) { return corvagate::run(argc > 1 ? argv[1] : ""); }

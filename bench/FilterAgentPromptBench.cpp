// One prompt's round trip to the real agent service (coordinator and service host on queues of
// their own, answering from an automation directive), in one run:
// - raw: a blocking connect, send, receive and close of one frame against the agent's listener;
// - client over loopback: the filter's prompt client (submitSync) against the same listener;
// - client over the file bridge: the same client finding the agent's manifest;
// median and p99 of each, in microseconds. Run as root, as the filter runs: the agent serves root.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "CorvaGateAgent/AgentPromptCoordinator.hpp"
#include "CorvaGateAgent/CorvaGateAgentPromptServiceHost.hpp"
#include "foundation/Json.hpp"
#include "ipc-contracts/CorvaGateLoopbackFrame.hpp"
#include "ipc-contracts/CorvaGatePromptAgentClient.hpp"
#include "ipc-contracts/CorvaGatePromptBridgeRequestEnvelope.hpp"
#include "platform/Executor.hpp"
#include "platform/LoopbackSocket.hpp"
#include "bench/RawLoopbackRoundTrip.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/FakeUserDefaults.hpp"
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

// The agent's service as the program builds it, with its shared container in a temporary directory
// and every prompt answered "allow-once" (no rule is stored, so every prompt is a fresh one).
class BenchAgent {
public:
    explicit BenchAgent(const std::filesystem::path& directory)
        : process_(std::map<std::string, std::string>{{"CORVAGATE_AGENT_AUTOMATION_RESPONSE", "allow-once"}}) {
        groupContainer_.setContainerDirectory("group.com.tovrel.CorvaGate.shared", directory / "container");
        fileManager.processInformation = &process_;
        fileManager.groupContainer = &groupContainer_;
        fileManager.consoleUser = &consoleUser_;
        AgentPromptCoordinator::Collaborators coordinatorCollaborators;
        coordinatorCollaborators.userDefaults = &defaults_;
        coordinatorCollaborators.ruleSnapshotStore = RuleSnapshotStore(directory / "AgentRuleSnapshot.json");
        coordinatorCollaborators.fileManager = fileManager;
        CorvaGateAgentPromptServiceHost::Collaborators hostCollaborators;
        hostCollaborators.fileManager = fileManager;
        hostCollaborators.loopbackNetwork = &network_;
        hostCollaborators.loopbackPort = 0;
        main_.sync([&] {
            coordinator_ = std::make_shared<AgentPromptCoordinator>(main_, process_, coordinatorCollaborators);
            host_ = CorvaGateAgentPromptServiceHost::make(coordinator_, main_, bridge_, process_, hostCollaborators);
            host_->start();
        });
        bridge_.sync([] {});
        if (!host_->loopbackListenerAddress()) {
            std::fprintf(stderr, "the agent's listener did not start\n");
            std::exit(1);
        }
    }
    ~BenchAgent() {
        main_.sync([&] {
            host_->shutdown();
            host_.reset();
            coordinator_.reset();
        });
        bridge_.sync([] {});
    }

    std::uint16_t port() const { return host_->loopbackListenerAddress()->port; }

    SharedContainerFileManager fileManager;

private:
    platform::FakeProcessInformation process_;
    platform::FakeGroupContainer groupContainer_;
    platform::FakeConsoleUser consoleUser_;
    platform::FakeUserDefaults defaults_;
    platform::AsioSerialQueue main_{"bench agent main"};
    platform::AsioSerialQueue bridge_{std::string(CorvaGateAgentPromptServiceHost::bridgeQueueLabel)};
    platform::AsioLoopbackNetwork network_{bridge_};
    std::shared_ptr<AgentPromptCoordinator> coordinator_;
    std::shared_ptr<CorvaGateAgentPromptServiceHost> host_;
};

struct Figures {
    double median;
    double p99;
    std::size_t samples;
};

// `rounds` measured round trips after `warmUp` unmeasured ones, each after `pause` (the agent idle,
// its status file written) or back to back; the run stops at the first failure.
Figures measure(int warmUp, int rounds, const std::function<bool()>& roundTrip,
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
    std::sort(samples.begin(), samples.end());
    return {samples[samples.size() / 2], samples[std::min(samples.size() - 1, samples.size() * 99 / 100)],
            samples.size()};
}

bool answered(const CorvaGatePromptResult& result) { return std::holds_alternative<FlowPromptResponse>(result); }

void printRow(const char* path, const Figures& figures) {
    std::printf("| %s | %zu | %.1f | %.1f |\n", path, figures.samples, figures.median, figures.p99);
}

int run() {
    platform::TemporaryDirectory directory("filter-agent-bench");
    platform::TemporaryDirectory elsewhere("filter-agent-bench-no-manifest");
    BenchAgent agent(directory.path());
    const std::uint16_t port = agent.port();

    const std::string rawFrame = encodeLoopbackFrame(
        encodeJsonCompact(CorvaGatePromptBridgeRequestEnvelope{makeRequest(), Timestamp{std::chrono::seconds{0}}}));
    // No manifest where this client looks: it goes straight to the loopback listener.
    const CorvaGatePromptAgentClient loopbackClient({}, elsewhere.path(), "127.0.0.1", port);
    // The agent's own container, whose manifest names the file bridge.
    const CorvaGatePromptAgentClient bridgeClient(agent.fileManager, std::nullopt, std::nullopt, std::nullopt);

    const auto raw = [&] { return rawRoundTrip(port, rawFrame); };
    const auto viaLoopback = [&] { return answered(loopbackClient.submitSync(makeRequest(), 15)); };
    const std::chrono::microseconds idle{2000};
    std::printf("| path | samples | median µs | p99 µs |\n");
    std::printf("|---|---|---|---|\n");
    printRow("raw loopback round trip to the agent, back to back (baseline)", measure(100, 2000, raw));
    printRow("prompt client → agent over loopback, back to back", measure(100, 2000, viaLoopback));
    printRow("raw loopback round trip to the agent, agent idle before each (baseline)", measure(100, 1000, raw, idle));
    printRow("prompt client → agent over loopback, agent idle before each", measure(100, 1000, viaLoopback, idle));
    printRow("prompt client → agent over the file bridge",
             measure(3, 40, [&] { return answered(bridgeClient.submitSync(makeRequest(), 15)); }));
    std::fflush(stdout);
    return 0;
}

}  // namespace
}  // namespace corvagate

int main() { return corvagate::run(); }

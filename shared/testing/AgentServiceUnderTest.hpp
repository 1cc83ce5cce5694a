#pragma once

// The agent's prompt service as its program wires it, for tests and benchmarks that talk to a real
// agent: the coordinator and the service host on serial queues of their own, real loopback sockets
// on an ephemeral port, and the console user's shared container at a directory of the caller's.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "CorvaGateAgent/AgentPromptCoordinator.hpp"
#include "CorvaGateAgent/AgentPromptDecisionPreset.hpp"
#include "CorvaGateAgent/CorvaGateAgentPromptServiceHost.hpp"
#include "platform/base/Executor.hpp"
#include "platform/base/LogSink.hpp"
#include "platform/network/LoopbackSocket.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/FakeUserDefaults.hpp"

namespace corvagate {

class AgentServiceUnderTest {
public:
    using Environment = std::map<std::string, std::string>;

    struct Options {
        // The agent process's environment: its automation directive, its listener switch.
        Environment environment{};
        // Set: a user answers every prompt with it as soon as it is queued. Unset: a prompt that
        // automation does not answer waits.
        std::optional<AgentPromptDecisionPreset> userAnswer{};
        // Unset: the default sink, as in the program.
        std::shared_ptr<platform::LogSink> logSink{};
    };

    // Started; the listener's port is port().
    AgentServiceUnderTest(const std::filesystem::path& container, Options options);
    ~AgentServiceUnderTest();
    AgentServiceUnderTest(const AgentServiceUnderTest&) = delete;
    AgentServiceUnderTest& operator=(const AgentServiceUnderTest&) = delete;

    // Absent while the listener is closed.
    std::optional<std::uint16_t> port() const;
    // How the agent reaches its shared container.
    const SharedContainerFileManager& fileManager() const { return fileManager_; }
    // Everything the agent published goes and its port closes: later prompts find nobody.
    void stop();

private:
    platform::FakeProcessInformation process_;
    platform::FakeGroupContainer groupContainer_;
    platform::FakeConsoleUser consoleUser_;
    platform::FakeUserDefaults defaults_;
    SharedContainerFileManager fileManager_;
    platform::AsioSerialQueue main_{"agent main under test"};
    platform::AsioSerialQueue bridge_{std::string(CorvaGateAgentPromptServiceHost::bridgeQueueLabel)};
    platform::AsioLoopbackNetwork network_{bridge_};
    platform::AsioSerialQueue status_{std::string(CorvaGateAgentPromptServiceHost::statusQueueLabel)};
    std::shared_ptr<AgentPromptCoordinator> coordinator_;
    std::shared_ptr<CorvaGateAgentPromptServiceHost> host_;
    SubscriptionToken user_;
};

}  // namespace corvagate

#pragma once

// A provider on the scripted host, with every collaborator a fake: the console user's home and
// shared container under a temporary directory, the manual clock, and the event store on a manual
// queue so that a test decides when recorded events are taken.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "flow-filter-extension/CorvaGateFlowFilterProvider.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/ConsoleUser.hpp"
#include "platform/base/Executor.hpp"
#include "platform/base/GroupContainer.hpp"
#include "platform/base/LogSink.hpp"
#include "platform/base/ProcessInformation.hpp"
#include "platform/content-filter/ScriptedNetworkFilterHost.hpp"
#include "testing/CapturingLogSink.hpp"
#include "testing/ClosedLoopbackPort.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/FakeProcessTable.hpp"
#include "testing/ManualClock.hpp"
#include "testing/ManualExecutor.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {

using platform::LogLevel;
using platform::VendorConfiguration;

class FlowFilterProviderTest : public ::testing::Test {
protected:
    void configure(std::optional<VendorConfiguration> vendor) {
        host.setFilterConfiguration(platform::NetworkFilterConfiguration{true, std::move(vendor)});
    }

    CorvaGateFlowFilterProvider& start() { return start(host); }
    CorvaGateFlowFilterProvider& start(platform::ScriptedNetworkFilterHost& target) {
        const auto outcome = target.start([this](platform::NetworkFilterProviderServices& services) {
            return std::make_unique<CorvaGateFlowFilterProvider>(services, environment());
        });
        EXPECT_TRUE(outcome.completed);
        EXPECT_FALSE(outcome.error);
        return *static_cast<CorvaGateFlowFilterProvider*>(target.provider());
    }

    CorvaGateFlowFilterProvider::Environment environment() {
        CorvaGateFlowFilterProvider::Environment result;
        result.fileManager.processInformation = &processInformation;
        result.fileManager.groupContainer = &groupContainer;
        result.fileManager.consoleUser = &consoleUser;
        result.clock = &clock;
        result.logSink = sink;
        result.featureFlags = featureFlags;
        result.eventStoreOptions.queue = &storeQueue;
        result.eventStoreOptions.clock = &clock;
        result.ruleEvaluator = ruleEvaluator;
        // A prompt must never reach an agent on the real port.
        result.promptLoopbackPort = closedPort.port();
        result.processAttribution.processGraphSnapshotDirectory = DirectoryLocation{directory.path(), {"run"}};
        if (!useMachineProcesses) result.processAttribution.processTable = &processes;
        result.documentRecheckInterval = documentRecheckInterval;
        result.processGraphDecoder = &inlineThreads;
        result.processReaders = &inlineThreads;
        result.resolverConfiguration = directory.path() / "resolv.conf";  // none: the machine's must not count
        result.resolverServiceUser = resolverServiceUser;  // none unless a test sets it: not the machine's
        return result;
    }

    std::vector<std::string> messagesAt(LogLevel level) const {
        std::vector<std::string> result;
        for (const auto& record : sink->records()) {
            if (record.level == level) result.push_back(record.message);
        }
        return result;
    }

    std::string startMessage() const {
        for (const auto& message : messagesAt(LogLevel::defaultLevel)) {
            if (message.rfind("Starting flow filter extension.", 0) == 0) return message;
        }
        return {};
    }

    platform::TemporaryDirectory directory{"flow-provider"};
    std::string consoleHome = (directory.path() / "console").string();
    std::string container = consoleHome + "/Library/Group Containers/group.com.tovrel.CorvaGate.shared";
    platform::FakeProcessInformation processInformation{{}, {}, 1, (directory.path() / "root").string()};
    platform::FakeGroupContainer groupContainer;
    platform::FakeConsoleUser consoleUser{1000, consoleHome};
    std::optional<std::uint32_t> resolverServiceUser{};
    platform::ManualClock clock;
    platform::ManualExecutor storeQueue{clock};
    std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
    CorvaGateFeatureFlags featureFlags{};
    // The tests replace documents between flows without moving the clock: every flow looks, and a
    // new process graph is decoded (and a process read live) before the flow goes on.
    platform::Duration documentRecheckInterval = platform::Duration::zero();
    struct InlineWorkerThreads final : platform::WorkerThreads {
        void run(platform::Task job) override { job(); }
    } inlineThreads;
    std::function<FlowDecision(const FlowContext&, const CompiledRuleSet&, UnknownTrafficMode)> ruleEvaluator{};
    // The processes that attribute the flows: the fake's. A pid a test makes up for a graph or a
    // token may be any process's on the machine, whose image would then decide the node; only a
    // test whose flows come from processes it started itself sets useMachineProcesses.
    platform::FakeProcessTable processes;
    bool useMachineProcesses = false;
    platform::ClosedLoopbackPort closedPort;
    platform::ScriptedNetworkFilterHost host;
};

inline platform::NetworkFilterFlow tcpFlow(const std::string& address, const std::string& port) {
    platform::NetworkFilterFlow flow;
    flow.identifier = Uuid::random();
    flow.socketFlow = platform::NetworkFilterSocketFlow{platform::NetworkFilterHostEndpoint{"10.0.0.2", "50000"},
                                                        platform::NetworkFilterHostEndpoint{address, port},
                                                        std::nullopt, platform::networkFilterProtocolTCP};
    return flow;
}

}  // namespace corvagate

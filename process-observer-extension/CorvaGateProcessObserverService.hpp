#pragma once

// The process observer: follows fork, exec and exit of every process, keeps the process graph with
// the last 256 lifecycle events, and rewrites "ProcessGraphSnapshot.json" in the shared container
// after every event, for the network filter to attribute flows to processes.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "core-models/ProcessNode.hpp"
#include "ipc-contracts/CorvaGateSharedContainer.hpp"
#include "platform/Clock.hpp"
#include "platform/EndpointSecurity.hpp"
#include "platform/Executor.hpp"
#include "platform/LogSink.hpp"
#include "platform/ProcessInformation.hpp"
#include "platform/UuidSource.hpp"
#include "process-graph/ProcessGraphSnapshotStore.hpp"
#include "process-graph/ProcessGraphStore.hpp"
#include "process-graph/ProcessObservationEvent.hpp"
#include "process-tagging/ProcessTagger.hpp"
#include "support-diagnostics/CorvaGateFeatureFlags.hpp"
#include "support-diagnostics/CorvaGateLogger.hpp"
#include "support-diagnostics/CorvaGateRingBuffer.hpp"

namespace corvagate {

class CorvaGateProcessObserverService {
public:
    static constexpr std::ptrdiff_t recentEventCapacity = 256;

    // What the service works with; the defaults are the real ones.
    struct Environment {
        const platform::ProcessInformation* processInformation = &platform::SystemProcessInformation::shared();
        // Finds the shared container once, at construction.
        SharedContainerFileManager containerFileManager{};
        const platform::Clock* clock = &platform::SystemClock::shared();
        platform::UuidSource* uuidSource = &platform::RandomUuidSource::shared();
        // The serial work queue; none: a queue of the service's own.
        platform::Executor* workQueue = nullptr;
        // None: the default log sink.
        std::shared_ptr<platform::LogSink> logSink{};
    };

    // Resolves the flags and the snapshot location; starts nothing.
    explicit CorvaGateProcessObserverService(platform::EndpointSecurity& endpointSecurity);
    CorvaGateProcessObserverService(platform::EndpointSecurity& endpointSecurity, Environment environment);
    // Teardown: with a client, unsubscribes from everything and deletes it; the snapshot file stays.
    // Must not run on the work queue or on the client's delivery thread.
    ~CorvaGateProcessObserverService();

    CorvaGateProcessObserverService(const CorvaGateProcessObserverService&) = delete;
    CorvaGateProcessObserverService& operator=(const CorvaGateProcessObserverService&) = delete;

    // Opens the client and subscribes to fork, exec and exit, then writes the first snapshot. A
    // failure is logged and leaves the service idle: no retry, no snapshot. Call once, before the
    // main loop.
    void start();

    // The document the service would write now: the graph and the recent events, taken on the work
    // queue. For diagnostics and tests; it writes nothing.
    ProcessGraphSnapshotEnvelope currentSnapshot();

    const CorvaGateFeatureFlags& featureFlags() const noexcept { return featureFlags_; }
    const std::optional<std::filesystem::path>& snapshotURL() const noexcept { return snapshotStore_.snapshotURL(); }

    // One message, on the client's delivery thread.
    void handle(const platform::EndpointSecurityMessage& message);

    // The event a message stands for; none for event types other than fork, exec and exit.
    std::optional<ProcessObservationEvent> makeObservation(const platform::EndpointSecurityMessage& message) const;
    ProcessNode makeTaggedNode(const platform::EndpointSecurityProcess& process, Timestamp observedAt,
                               std::uint32_t messageVersion, std::vector<Text> argv, std::optional<Text> cwd,
                               std::optional<Text> scriptPath) const;
    static std::vector<Text> execArguments(const platform::EndpointSecurityExecEvent& event);
    // Empty text without data, for no bytes, or for bytes that are not UTF-8.
    static Text string(const platform::EndpointSecurityStringToken& token);

private:
    struct HandlerGate;

    void bootstrapEndpointSecurityClient();
    // On the work queue only.
    void persistSnapshot();

    platform::EndpointSecurity& endpointSecurity_;
    const platform::Clock& clock_;
    platform::UuidSource& uuidSource_;

    Logger logger_;
    CorvaGateFeatureFlags featureFlags_;
    ProcessTagger tagger_;
    ProcessGraphSnapshotStore snapshotStore_;
    ProcessGraphStore graphStore_;                                // work queue only
    CorvaGateRingBuffer<ProcessObservationEvent> recentEvents_;  // work queue only
    std::unique_ptr<platform::EndpointSecurityClient> client_;

    std::unique_ptr<platform::Executor> ownWorkQueue_;
    platform::Executor* workQueue_;
    std::shared_ptr<HandlerGate> gate_;
};

}  // namespace corvagate

/*
 * Tests set up the fakes first and then reach the coordinator through get(), which builds it on
 * first use, or through make(), which builds a new one. Whatever the constructor reads must
 * therefore be set before that point. The coordinator is given plain pointers to most of the
 * harness's members, so the harness has to outlive it. Work on it goes through onMain, and receive
 * and queuedIDs already do this themselves.
 */
#pragma once

// A coordinator on a manual main executor with injected defaults, rule snapshot, clock, identifiers
// and log, and small builders for prompt requests; shared by this module's tests.

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "CorvaGateAgent/AgentPromptCoordinator.hpp"
#include "core-models/FlowContext.hpp"
#include "foundation/Uuid.hpp"
#include "ipc-contracts/FlowPromptRequest.hpp"
#include "ipc-contracts/RuleSnapshotStore.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/ConsoleUser.hpp"
#include "platform/base/Executor.hpp"
#include "platform/base/GroupContainer.hpp"
#include "platform/base/LogSink.hpp"
#include "platform/base/ProcessInformation.hpp"
#include "platform/base/UserDefaults.hpp"
#include "platform/base/UuidSource.hpp"
#include "testing/CapturingLogSink.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/FakeUserDefaults.hpp"
#include "testing/ManualClock.hpp"
#include "testing/ManualExecutor.hpp"
#include "testing/ScriptedUuidSource.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate::testing {

// Gives a predictable identifier: 1 becomes 00000000-0000-4000-8000-000000000001. The number must
// not be negative, because a minus sign would stand where a hexadecimal digit belongs.
inline Uuid uuidNumber(int n) {
    // 36 characters of identifier and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return *Uuid::parse(text);
}

// A prompt from /usr/bin/curl (signed "com.example.curl") to `host` on TCP `port`; the host is the
// matched host name.
inline FlowPromptRequest makeRequest(int idNumber, std::optional<std::string> host = "api.vendor.test",
                                     std::optional<std::uint16_t> port = 443,
                                     std::optional<std::string> signingID = "com.example.curl") {
    // Passing std::nullopt for the host, port or signing identifier leaves that field unset. The
    // flow's host text and remote endpoint are not filled in, so the matched name is the request's
    // only host.
    FlowPromptRequest request;
    request.id = uuidNumber(idNumber);
    ProcessNode node;
    node.identity.executablePath = Text("/usr/bin/curl");
    if (signingID) node.identity.signingID = Text(*signingID);
    request.context.matchedProcessNode = node;
    if (host) request.context.matchedHostname = Text(*host);
    request.context.flow.port = port;
    request.context.flow.transportProtocol = TransportProtocol::tcp;
    return request;
}

// A request with neither a process nor any host, only the id.
inline FlowPromptRequest makeBareRequest(int idNumber) {
    FlowPromptRequest request;
    request.id = uuidNumber(idNumber);
    return request;
}

// The two arguments of one reply call, kept together so that the number of records equals the
// number of calls.
struct ReplyRecord {
    std::optional<FlowPromptResponse> response;
    std::optional<std::string> error;
};

using Environment = std::map<std::string, std::string>;

// Owns the coordinator and everything injected into it. Members are destroyed in reverse order, so
// the fakes, declared before the coordinator, are still alive when it goes.
class CoordinatorHarness {
public:
    platform::ManualClock clock;
    // Takes the clock in its initialiser, so the clock has to be declared first.
    platform::ManualExecutor main{clock};
    platform::FakeUserDefaults defaults;
    platform::TemporaryDirectory directory{"agent-tests"};
    platform::ScriptedUuidSource uuids;
    // Shared with the coordinator, while tests read the records through this same pointer.
    std::shared_ptr<platform::CapturingLogSink> log = std::make_shared<platform::CapturingLogSink>();
    platform::FakeProcessInformation process;
    platform::FakeGroupContainer groupContainer;
    platform::FakeConsoleUser consoleUser;
    // Clear it before make() to get the real one.
    std::function<std::string(Timestamp)> timestampFormatter = [](Timestamp time) {
        return "at " + formatIso8601(time);
    };
    // Empty until make() runs, either directly or through get().
    std::shared_ptr<AgentPromptCoordinator> coordinator;

    // Runs the work on the main executor, as the program's other parts do.
    template <class Work>
    auto onMain(Work&& work) {
        using Result = decltype(work());
        // A void result cannot be held in an optional, so such work is passed straight on.
        if constexpr (std::is_void_v<Result>) {
            main.sync(std::forward<Work>(work));
        } else {
            // The optional allows result types without a default constructor. Reading it
            // afterwards relies on sync having run the work before it returns.
            std::optional<Result> result;
            main.sync([&] { result.emplace(work()); });
            return std::move(*result);
        }
    }

    explicit CoordinatorHarness(Environment environment = {}) {
        process.setEnvironment(std::move(environment));
        // The group container lies inside the temporary directory, so files written there stay
        // within this harness.
        groupContainer.setContainerDirectory("group.com.tovrel.CorvaGate.shared", directory.path() / "container");
    }
    ~CoordinatorHarness() {
        // The harness gives up its reference on the main executor, where the coordinator is also
        // built and used. If none was built, this does nothing.
        onMain([&] { coordinator.reset(); });
    }
    // A copy's coordinator would still point at the fakes of the original harness.
    CoordinatorHarness(const CoordinatorHarness&) = delete;
    CoordinatorHarness& operator=(const CoordinatorHarness&) = delete;

    std::filesystem::path ruleSnapshotPath() const { return directory.path() / "RuleSnapshot.json"; }

    // Replaces an existing coordinator but keeps the defaults, snapshot path and log, so a second
    // call gives a new coordinator over the state the first one left.
    AgentPromptCoordinator& make() {
        AgentPromptCoordinator::Collaborators collaborators;
        collaborators.userDefaults = &defaults;
        collaborators.ruleSnapshotStore = RuleSnapshotStore(ruleSnapshotPath());
        collaborators.clock = &clock;
        collaborators.uuidSource = &uuids;
        collaborators.fileManager.processInformation = &process;
        collaborators.fileManager.groupContainer = &groupContainer;
        collaborators.fileManager.consoleUser = &consoleUser;
        collaborators.logSink = log;
        collaborators.timestampFormatter = timestampFormatter;
        onMain([&] { coordinator = std::make_shared<AgentPromptCoordinator>(main, process, collaborators); });
        return *coordinator;
    }

    AgentPromptCoordinator& get() { return coordinator ? *coordinator : make(); }

    // Receives the request with a reply that appends what it is given to `replies`.
    void receive(const FlowPromptRequest& request, std::vector<ReplyRecord>& replies) {
        // The reply keeps a reference to the vector, so the vector must stay alive for as long as
        // the coordinator may still answer.
        onMain([&] {
            get().receivePrompt(
                request, [&replies](std::optional<FlowPromptResponse> response, std::optional<std::string> error) {
                    replies.push_back({std::move(response), std::move(error)});
                });
        });
    }

    // Copies the identifiers in queue order, so the result can be used outside the main executor.
    std::vector<Uuid> queuedIDs() {
        return onMain([&] {
            std::vector<Uuid> ids;
            for (const auto& session : get().activePrompts().value()) ids.push_back(session.id());
            return ids;
        });
    }

    // Reads the log directly and does not build a coordinator.
    std::vector<std::string> logMessages() const {
        std::vector<std::string> messages;
        for (const auto& record : log->records()) messages.push_back(record.message);
        return messages;
    }
};

}  // namespace corvagate::testing

#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "CorvaGateAgent/AgentPromptDecisionPreset.hpp"
#include "CorvaGateAgent/AgentPromptSession.hpp"
#include "CorvaGateAgent/AgentResolvedPrompt.hpp"
#include "CorvaGateAgent/StoredPromptPreference.hpp"
#include "core-models/Rule.hpp"
#include "foundation/Published.hpp"
#include "foundation/Text.hpp"
#include "foundation/Uuid.hpp"
#include "ipc-contracts/CorvaGateSharedContainer.hpp"
#include "ipc-contracts/FlowPromptAutomationDirective.hpp"
#include "ipc-contracts/FlowPromptAutomationFocus.hpp"
#include "ipc-contracts/FlowPromptRequest.hpp"
#include "ipc-contracts/FlowPromptResponse.hpp"
#include "ipc-contracts/FlowPromptRuleSelection.hpp"
#include "ipc-contracts/RuleSnapshotStore.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/Executor.hpp"
#include "platform/base/LogSink.hpp"
#include "platform/base/ProcessInformation.hpp"
#include "platform/base/UserDefaults.hpp"
#include "platform/base/UuidSource.hpp"
#include "support-diagnostics/CorvaGateLogger.hpp"

namespace corvagate {

// Everything a test replaces; the defaults are the real services.
struct AgentPromptCoordinatorCollaborators {
    // Nothing: the agent's standard user defaults (JsonFileUserDefaults for "CorvaGateAgent").
    platform::UserDefaults* userDefaults = nullptr;
    // Nothing: the shared container's "RuleSnapshot.json".
    std::optional<RuleSnapshotStore> ruleSnapshotStore{};
    // The home the shared container lies in; nothing: the console user's.
    std::optional<std::filesystem::path> homeDirectoryURL{};
    const platform::Clock* clock = &platform::SystemClock::shared();
    platform::UuidSource* uuidSource = &platform::RandomUuidSource::shared();
    // Locates the listener manifest shown as endpointPath, and the default rule snapshot.
    SharedContainerFileManager fileManager{};
    // Nothing: the default log sink.
    std::shared_ptr<platform::LogSink> logSink{};
    // Formats the time of a recent answer; nothing: the local time, medium style, no date.
    std::function<std::string(Timestamp)> timestampFormatter{};
};

// How the coordinator answers one prompt: with a response, or (only for a prompt it refuses) with
// no response and an error text. Called at most once, synchronously, on the main executor.
using PromptReply = std::function<void(std::optional<FlowPromptResponse> response, std::optional<std::string> error)>;

// The agent's one decision queue. Every prompt that reaches the agent comes here with its reply:
// an applicable automation directive answers it at once, otherwise it waits in the published queue
// until the user answers or cancels it in the prompt window. The coordinator writes no file but the
// remembered choice in user defaults; turning an answer into a saved rule and sending it back is
// the reply's work.
//
// Every operation and every access to the published state runs on the main executor (checked in
// debug builds). Observers of the published values are called there, after each change.
class AgentPromptCoordinator {
public:
    // Beyond this many queued prompts a new one is refused with an error answer.
    static constexpr std::size_t maximumQueuedPrompts = 256;
    static constexpr std::size_t maximumRecentResponses = 6;
    // Preview seeding queues at most this many prompts, whatever count is asked for.
    static constexpr std::size_t maximumPreviewPrompts = 50;

    static constexpr std::string_view initialListenerStatus = "Starting prompt bridge...";
    static constexpr std::string_view duplicatePromptError =
        "A CorvaGate prompt with this identifier is already waiting for a decision.";
    static constexpr std::string_view queueFullError = "The CorvaGate prompt queue is full.";

    // The program name of the agent's own user defaults.
    static constexpr std::string_view userDefaultsProgram = "CorvaGateAgent";

    using Collaborators = AgentPromptCoordinatorCollaborators;

    // The automation directive and focus come from the process's environment. The executor is the
    // program's main one, on which every operation must run.
    AgentPromptCoordinator(platform::Executor& mainExecutor, const platform::ProcessInformation& processInformation,
                           Collaborators collaborators = {});
    // Replies still pending are released without being called.
    ~AgentPromptCoordinator();
    AgentPromptCoordinator(const AgentPromptCoordinator&) = delete;
    AgentPromptCoordinator& operator=(const AgentPromptCoordinator&) = delete;

    // --- Published state ---

    // The queue; the first session is the prompt on screen.
    const Published<std::vector<AgentPromptSession>>& activePrompts() const;
    // The latest answers, newest first, at most maximumRecentResponses.
    const Published<std::vector<AgentResolvedPrompt>>& recentResponses() const;
    // The service host's status text.
    const Published<std::string>& listenerStatus() const;
    // The listener manifest's path, or "<nil>"; fixed when the coordinator is made.
    const Published<std::string>& endpointPath() const;
    // Whether the prompt window is on screen; written by the window presenter.
    const Published<bool>& promptWindowVisible() const;
    void setPromptWindowVisible(bool visible);

    // The prompt window's edits (selected preset, rule selection, signer reuse) of a queued session,
    // written back in its place; the first session with that id is replaced. Nothing when it is no
    // longer queued.
    void updatePromptSession(const AgentPromptSession& session);

    const std::optional<FlowPromptAutomationDirective>& automationDirective() const noexcept {
        return automationDirective_;
    }
    const std::optional<FlowPromptAutomationFocus>& automationFocus() const noexcept { return automationFocus_; }

    // --- Operations ---

    // Answers at once when the automation directive applies; otherwise queues the prompt (at the
    // front when the automation focus matches it) and keeps the reply. A prompt whose id is already
    // queued, or one that finds the queue full, is answered at once with an error and no response;
    // the queued prompt stays as it was.
    void receivePrompt(const FlowPromptRequest& request, PromptReply reply);
    // Sets the session's preset (even when no reply is pending), then answers as resolvePrompt(id).
    void resolvePrompt(const Uuid& id, AgentPromptDecisionPreset preset);
    // Answers with the session's current preset and selection and remembers them for the next prompt.
    // A flow without a process is answered once, whatever the preset's duration, and nothing is
    // remembered of it: no rule can be made of it (FlowPromptResolution::mayPersist).
    void resolvePrompt(const Uuid& id);
    // Answers block once, remembers nothing and writes no log line.
    void cancelPrompt(const Uuid& id);
    // Empties the queue first, then answers every prompt block once, in queue order.
    void cancelAllPrompts();
    // Adds the recent answer for a prompt that the service host answered by itself.
    void recordAutomatedResolution(const FlowPromptRequest& request, const FlowPromptResponse& response);
    void updateListenerStatus(std::string status);

    // The answer for a preset: its verdict; for all but the once presets the selection, and the
    // rule given or else the one built from the selection.
    static FlowPromptResponse makeResponse(const FlowPromptRequest& request, AgentPromptDecisionPreset preset,
                                           const FlowPromptRuleSelection& ruleSelection,
                                           const std::optional<Rule>& suggestedRule);

    // Local time of day in the medium style of the user's locale ("3:04:05 PM"), no date: how the
    // agent shows when a prompt arrived or was answered.
    static std::string mediumTimeOfDay(Timestamp time);

    // The menu-bar icon's symbol name: "shield" with an empty queue, else "shield.lefthalf.filled".
    std::string menuBarSymbol() const;
    // "No active prompts", "1 prompt awaiting a decision", "3 prompts awaiting a decision".
    std::string statusSummary() const;

    // A new session for the request: its default rule shape narrowed by the remembered choice, and
    // a saved rule offered for reuse when only the process's signer changed. A flow without a process
    // starts from the one-time preset of the remembered action, with no remembered preset.
    AgentPromptSession makePromptSession(const FlowPromptRequest& request) const;
    // The suffix pattern a host gets when no other is chosen: "." + its last two labels; a host of
    // fewer than two labels gets a dot before it.
    static std::string defaultSuffixPattern(std::string_view host);
    // The remembered host pattern carried over to the request's host.
    static std::optional<Text> resolvedHostPatternOverride(const StoredPromptPreference& rememberedPreference,
                                                           const FlowPromptRequest& request);

    // --- Preview prompts: made-up prompts at launch, for automation runs ---

    // Queues previewPromptQueueCount prompts when the environment, the arguments or the user
    // defaults ask for them.
    void seedPreviewPromptIfRequested(const platform::ProcessInformation& processInformation);
    // At least 1, at most maximumPreviewPrompts.
    std::size_t previewPromptQueueCount(const platform::ProcessInformation& processInformation) const;
    FlowPromptRequest makePreviewPromptRequest(const platform::ProcessInformation& processInformation) const;
    // Queues the request with a reply that does nothing; a request whose id is already pending is
    // ignored.
    void enqueuePreviewPrompt(const FlowPromptRequest& request);
    // The argument right after the first one equal to `name` (the program path included in the
    // search); nothing when there is none.
    static std::optional<std::string> automationArgumentValue(std::string_view name,
                                                              const std::vector<std::string>& arguments);

private:
    // The destination as log lines and recent answers name it: the matched host name, else the
    // flow's host text (not the remote endpoint), else the fallback.
    static std::string hostText(const FlowPromptRequest& request, std::string_view fallback);

    void checkOnMain() const;
    void enqueuePromptSession(AgentPromptSession session);
    void recordResolution(const FlowPromptRequest& request, const FlowPromptResponse& response, bool automated);
    void answerPrompt(const Uuid& id, AgentPromptDecisionPreset preset, bool rememberChoice);
    void rememberSelection(const AgentPromptSession& session);
    void refuse(const FlowPromptRequest& request, const PromptReply& reply, std::string_view error,
                std::string_view reason);
    std::optional<std::size_t> queuedIndex(const Uuid& id) const;
    std::optional<std::string> previewSetting(std::string_view variable, std::string_view option,
                                              const platform::ProcessInformation& processInformation) const;

    platform::Executor& mainExecutor_;
    std::unique_ptr<platform::UserDefaults> ownedUserDefaults_;
    platform::UserDefaults& userDefaults_;
    RuleSnapshotStore ruleSnapshotStore_;
    const platform::Clock& clock_;
    platform::UuidSource& uuidSource_;
    std::function<std::string(Timestamp)> timestampFormatter_;
    Logger logger_;

    Published<std::vector<AgentPromptSession>> activePrompts_;
    Published<std::vector<AgentResolvedPrompt>> recentResponses_;
    Published<std::string> listenerStatus_{std::string(initialListenerStatus)};
    Published<std::string> endpointPath_;
    Published<bool> promptWindowVisible_{false};

    std::optional<FlowPromptAutomationDirective> automationDirective_;
    std::optional<FlowPromptAutomationFocus> automationFocus_;
    std::unordered_map<Uuid, PromptReply> pendingReplies_;
};

}  // namespace corvagate

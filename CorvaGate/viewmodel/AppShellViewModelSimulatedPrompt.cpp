// The overview's "Simulate Prompt": one synthetic prompt through the same client the filter uses.

#include <string>
#include <utility>
#include <variant>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "foundation/RawValueEnum.hpp"

namespace corvagate {

namespace {

// Makes up a complete prompt request and follows it to its result, so that the prompt path can be
// tried without real traffic. makeSimulatedPromptRequest combines fixed process and network
// details with fresh ids and the current time, and simulatePrompt submits it. The completion
// passes the result to simulatedPromptFinished on the main executor, which updates the recent
// prompts and the automation events. The request travels along with the result because its id and
// host are needed for the preview.
ProcessNode simulatedNode(std::int32_t pid, std::uint8_t token, std::string_view executable,
                          std::optional<Text> bundleID, std::string_view signingID, std::string_view teamID,
                          std::optional<Text> cwd, std::vector<Text> argv, ProcessTag tag, Timestamp now) {
    ProcessNode node;
    node.identity.pid = pid;
    node.identity.auditToken = AuditToken{token};
    node.identity.executablePath = Text(executable);
    node.identity.bundleID = std::move(bundleID);
    node.identity.signingID = Text(signingID);
    node.identity.teamID = Text(teamID);
    node.identity.cwd = std::move(cwd);
    node.identity.argv = std::move(argv);
    node.identity.launchTime = now;
    node.tags = {tag};
    node.state = ProcessState::running;
    return node;
}

}  // namespace

FlowPromptRequest AppShellViewModel::makeSimulatedPromptRequest() const {
    // Read once, so the flow and all three process nodes carry the same time.
    const Timestamp now = services_.clock->now();
    const Text host(simulatedPromptHost);
    const Text project(simulatedPromptProjectDirectory);

    FlowPromptRequest request;
    request.id = services_.uuidSource->next();
    FlowIdentity& flow = request.context.flow;
    flow.extensionGeneratedID = Text(services_.uuidSource->next().string());
    // Must equal the token of the matched process node below, which ties the flow to that process.
    flow.sourceProcessAuditToken = AuditToken{0x42};
    flow.direction = FlowDirection::outbound;
    flow.transportProtocol = TransportProtocol::tcp;
    flow.remoteEndpoint = NetworkEndpoint{host, 443};
    flow.hostText = host;
    // The port is held here and in the remote endpoint, and the host likewise in two places;
    // change them together or the request contradicts itself.
    flow.port = 443;
    flow.timestamp = now;

    request.context.matchedProcessNode =
        simulatedNode(902, 0x42, "/usr/bin/java", std::nullopt, "com.apple.java", "APPLE", project,
                      {Text("java"), Text("-jar"), Text("gradle-launcher.jar")}, ProcessTag::javaGradle, now);
    // Pids and tokens count down from the matched process, 902 and 0x42, through the shell, 901
    // and 0x41, to 900 and 0x40.
    request.context.ancestorChain = {
        simulatedNode(901, 0x41, "/bin/zsh", std::nullopt, "com.apple.zsh", "APPLE", project, {}, ProcessTag::shell,
                      now),
        simulatedNode(900, 0x40, "/Applications/Warp.app/Contents/MacOS/Warp", Text("dev.warp.Warp"), "dev.warp.Warp",
                      "WARPTEAM", std::nullopt, {}, ProcessTag::warp, now),
    };
    request.context.matchedHostname = host;
    request.context.dnsConfidence = DNSConfidence::exact;
    request.context.networkProfile = NetworkProfile::default_;
    return request;
}

// Joins the raw values of action and scope, then names the suggested rule if the response has one.
std::string AppShellViewModel::promptResolutionSummary(const FlowPromptResponse& response) {
    std::string summary =
        "Decision " + std::string(rawValue(response.action)) + " " + std::string(rawValue(response.scope));
    if (response.suggestedRule) {
        summary += " with suggested rule " + response.suggestedRule->name.str() + ".";
    } else {
        summary += " with no persisted rule.";
    }
    return summary;
}

void AppShellViewModel::simulatePrompt() {
    const FlowPromptRequest request = makeSimulatedPromptRequest();
    // A prompt still waiting for its answer does not keep the view model alive; if that has ended
    // by then, the result is dropped.
    const std::weak_ptr<AppShellViewModel> weak = weak_from_this();
    // The completion may run on an exchange's thread, or inside submit itself: either way the state
    // changes wait for a main-executor task, so none happens inside this call.
    promptAgentClient_->submit(request, [weak, request, &executor = mainExecutor_](CorvaGatePromptResult result) {
        // The executor is captured by itself, so this thread need not touch the view model to
        // reach it. The task owns its copies of request and result, which outlive the completion
        // call.
        executor.async([weak, request, result = std::move(result)] {
            // Locking only inside the task keeps a strong reference off the completion's thread,
            // so the view model cannot end there.
            if (const auto model = weak.lock()) model->simulatedPromptFinished(request, result);
        });
    });
}

void AppShellViewModel::simulatedPromptFinished(const FlowPromptRequest& request, const CorvaGatePromptResult& result) {
    if (const auto* response = std::get_if<FlowPromptResponse>(&result)) {
        // Stays in use only if the request has neither a matched hostname nor a host text; the
        // simulated request sets both, and the matched one wins.
        std::string host = "unknown-host";
        if (request.context.matchedHostname) {
            host = request.context.matchedHostname->str();
        } else if (request.context.flow.hostText) {
            host = request.context.flow.hostText->str();
        }
        insertRecentPrompt(PromptPreview{request.id, "Agent prompt resolved for " + host,
                                         promptResolutionSummary(*response), "Resolved"});
        recordAutomationEvent("Round-tripped a simulated prompt through the agent prompt bridge.");
    } else {
        const auto& error = std::get<CorvaGatePromptAgentClientError>(result);
        if (error.kind() == CorvaGatePromptAgentClientError::Kind::missingEndpoint) {
            // A message comes back only in some cases, and only then is the attempt noted and
            // recorded, ahead of the event about the local preview.
            if (auto message = promptAgentLauncher_->ensureRegisteredIfPromptEndpointMissing()) {
                promptAgentRegistrationAttempted_ = true;
                recordAutomationEvent(std::move(*message));
            }
            // The list gets an entry even without an agent; "Injected" tells it from an answered
            // prompt, which is marked "Resolved".
            insertRecentPrompt(PromptPreview{request.id, "Simulated prompt for local test server",
                                             "Created by the debug automation bridge to exercise shell-state UI "
                                             "while the embedded login-item helper is unavailable.",
                                             "Injected"});
            recordAutomationEvent("Prompt agent not running; inserted a local prompt preview instead.");
        } else {
            // Other failures leave the recent prompts as they are and show up only as an event.
            recordAutomationEvent("Prompt bridge request failed: " + error.errorDescription());
        }
    }
    // Reached after every outcome, including a registration attempt just made above.
    refreshPromptAgentReadiness();
}

// Changes a copy and stores it with one set, so the list is never published half updated or over
// its capacity.
void AppShellViewModel::insertRecentPrompt(PromptPreview preview) {
    std::vector<PromptPreview> prompts = recentPrompts_.value();
    prompts.insert(prompts.begin(), std::move(preview));
    // The newest entry is at the front, so cutting the end drops the oldest one.
    if (prompts.size() > recentPromptCapacity) prompts.resize(recentPromptCapacity);
    recentPrompts_.set(std::move(prompts));
}

}  // namespace corvagate

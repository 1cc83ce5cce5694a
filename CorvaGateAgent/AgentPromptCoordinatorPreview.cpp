// The coordinator's preview prompts: made-up prompts of a fictitious client started from a shell,
// queued at launch so that automation runs can see and answer the prompt window without a filter.

#include <algorithm>

#include "CorvaGateAgent/AgentPromptCoordinator.hpp"
#include "foundation/NumberParsing.hpp"
#include "ipc-contracts/FlowPromptAutomationFocus.hpp"

namespace corvagate {

namespace {

// These names serve twice: when neither the environment nor the arguments give a value, the same
// text is the key looked up in the user defaults. Renaming one changes both.
constexpr std::string_view previewPromptVariable = "CORVAGATE_AGENT_AUTOMATION_PREVIEW_PROMPT";
constexpr std::string_view previewQueueCountVariable = "CORVAGATE_AGENT_AUTOMATION_PREVIEW_QUEUE_COUNT";
constexpr std::string_view previewHostVariable = "CORVAGATE_AGENT_AUTOMATION_PREVIEW_HOST";
constexpr std::string_view previewPortVariable = "CORVAGATE_AGENT_AUTOMATION_PREVIEW_PORT";
constexpr std::string_view previewProtocolVariable = "CORVAGATE_AGENT_AUTOMATION_PREVIEW_PROTOCOL";

// Options are compared with whole arguments, so a value must be the following element:
// "--automation-preview-port" then "8443" is found, "--automation-preview-port=8443" is not. Only
// the preview-prompt option works by its mere presence.
constexpr std::string_view previewPromptOption = "--automation-preview-prompt";
constexpr std::string_view previewQueueCountOption = "--automation-preview-queue-count";
constexpr std::string_view previewHostOption = "--automation-preview-host";
constexpr std::string_view previewPortOption = "--automation-preview-port";
constexpr std::string_view previewProtocolOption = "--automation-preview-protocol";

constexpr std::string_view exampleHost = "preview.example.com";
constexpr std::uint16_t defaultPort = 443;
constexpr std::string_view workingDirectory = "/tmp/CorvaGatePreview";
constexpr std::string_view clientTeamID = "CGPREVIEW1";

std::optional<std::string> environmentValue(const platform::ProcessInformation& processInformation,
                                            std::string_view name) {
    const auto& environment = processInformation.environment();
    const auto found = environment.find(std::string(name));
    if (found == environment.end()) return std::nullopt;
    return found->second;
}

// Missing and empty text both give nothing, so the caller moves on to its next source. The text is
// not trimmed here, unlike the queue count.
std::optional<std::uint16_t> parsedPort(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    return parseInteger<std::uint16_t>(*text);
}

ProcessNode previewNode(std::int32_t pid, AuditToken auditToken, std::string executablePath,
                        std::optional<Text> bundleID, Text signingID, Text teamID, std::vector<Text> argv,
                        Timestamp now) {
    ProcessNode node;
    node.identity.pid = pid;
    node.identity.auditToken = std::move(auditToken);
    node.identity.executablePath = Text(std::move(executablePath));
    node.identity.bundleID = std::move(bundleID);
    node.identity.signingID = std::move(signingID);
    node.identity.teamID = std::move(teamID);
    node.identity.cwd = Text(workingDirectory);
    node.identity.argv = std::move(argv);
    node.identity.launchTime = now;
    node.tags = {ProcessTag::shell};
    node.state = ProcessState::running;
    return node;
}

}  // namespace

std::optional<std::string> AgentPromptCoordinator::automationArgumentValue(std::string_view name,
                                                                           const std::vector<std::string>& arguments) {
    // The first match alone counts, and the element after it is returned unexamined: after
    // "--automation-preview-host" even "--automation-preview-port" would be taken as the host. An
    // option in last place has no value and gives nothing.
    const auto found = std::find(arguments.begin(), arguments.end(), name);
    if (found == arguments.end() || std::next(found) == arguments.end()) return std::nullopt;
    return *std::next(found);
}

// The environment, then the argument after the option, then the user default of the variable's name.
std::optional<std::string> AgentPromptCoordinator::previewSetting(
    std::string_view variable, std::string_view option, const platform::ProcessInformation& processInformation) const {
    // A variable that is set but empty still holds a value, so it wins here and hides both the
    // argument and the user default.
    if (auto value = environmentValue(processInformation, variable)) return value;
    if (auto value = automationArgumentValue(option, processInformation.arguments())) return value;
    return userDefaults_.string(variable);
}

void AgentPromptCoordinator::seedPreviewPromptIfRequested(const platform::ProcessInformation& processInformation) {
    checkOnMain();
    // Unlike the other settings, an environment value other than "1" does not switch seeding off.
    const auto& arguments = processInformation.arguments();
    // The text must be exactly "1": a missing value compares unequal, and so do "true" and " 1".
    const bool requested = environmentValue(processInformation, previewPromptVariable) == "1" ||
                           std::find(arguments.begin(), arguments.end(), previewPromptOption) != arguments.end() ||
                           userDefaults_.string(previewPromptVariable) == "1";
    if (!requested) return;
    const std::size_t count = previewPromptQueueCount(processInformation);
    for (std::size_t i = 0; i < count; ++i) {
        FlowPromptRequest request = makePreviewPromptRequest(processInformation);
        // Replaces the id that makePreviewPromptRequest has just drawn. Building one request thus
        // takes three values from uuidSource_, in this order: the first id, the flow's
        // extensionGeneratedID and this final id. A scripted source has to allow for that.
        request.id = uuidSource_.next();
        enqueuePreviewPrompt(request);
    }
}

std::size_t AgentPromptCoordinator::previewPromptQueueCount(
    const platform::ProcessInformation& processInformation) const {
    checkOnMain();
    const auto text = previewSetting(previewQueueCountVariable, previewQueueCountOption, processInformation);
    if (!text) return 1;
    // Parsed as a signed number so that a negative count is recognised below instead of turning
    // into a huge unsigned one.
    const auto count = parseInteger<std::int64_t>(trimWhitespaceAndNewlines(*text));
    // Text that is no number, zero and negative counts all mean one prompt, since seeding was
    // asked for. So "abc", "0" and "-3" give 1, "12" gives 12 and "200" is cut to 50.
    if (!count || *count <= 0) return 1;
    // Each prompt is a session built at launch; a huge count would stall the agent's start.
    return static_cast<std::size_t>(std::min<std::int64_t>(*count, static_cast<std::int64_t>(maximumPreviewPrompts)));
}

FlowPromptRequest AgentPromptCoordinator::makePreviewPromptRequest(
    const platform::ProcessInformation& processInformation) const {
    checkOnMain();
    std::string host;
    if (auto setting = previewSetting(previewHostVariable, previewHostOption, processInformation)) {
        host = std::move(*setting);  // as given: an empty host stays empty
    } else {
        // Without a preview host the prompt borrows the host of the automation focus, so that both
        // name the same destination. The example host stands in only when that variable is
        // missing, not when it is empty.
        host = environmentValue(processInformation, FlowPromptAutomationFocus::hostVariable)
                   .value_or(std::string(exampleHost));
    }

    std::uint16_t port = defaultPort;
    // An empty preview port counts as unset, unlike an empty host: with a preview port of "" and a
    // focus port of "8443" the result is 8443, and with neither usable it stays 443.
    if (auto setting = parsedPort(previewSetting(previewPortVariable, previewPortOption, processInformation))) {
        port = *setting;
    } else if (auto focusPort =
                   parsedPort(environmentValue(processInformation, FlowPromptAutomationFocus::portVariable))) {
        port = *focusPort;
    }

    TransportProtocol transport = TransportProtocol::tcp;
    if (auto setting = previewSetting(previewProtocolVariable, previewProtocolOption, processInformation)) {
        // Only a missing setting leaves tcp in place. "UDP" gives udp, but any text other than the
        // two names, even "udp " with its trailing space, gives unknown.
        const std::string lowered = lowercased(*setting);
        transport = lowered == "udp"   ? TransportProtocol::udp
                    : lowered == "tcp" ? TransportProtocol::tcp
                                       : TransportProtocol::unknown;
    }

    // Read once, so that both processes' launch times and the flow's timestamp are equal.
    const Timestamp now = clock_.now();
    const AuditToken shellToken{0xa0, 0xb0, 0xc0, 0xd0};
    const AuditToken clientToken{0xa1, 0xb2, 0xc3, 0xd4};
    const ProcessNode shell =
        previewNode(5401, shellToken, "/bin/zsh", std::nullopt, Text("com.apple.zsh"), Text("APPLE"), {}, now);
    // The made-up command line repeats the chosen host and port, so the process details agree with
    // the destination of the flow.
    const ProcessNode client = previewNode(
        5402, clientToken, "/Applications/CorvaGate.app/Contents/MacOS/CorvaGatePreviewClient",
        Text("com.tovrel.CorvaGate.PreviewClient"), Text("com.tovrel.CorvaGate.PreviewClient"), Text(clientTeamID),
        {Text("preview-client"), Text("--host"), Text(host), Text("--port"), Text(std::to_string(port))}, now);

    FlowPromptRequest request;
    request.id = uuidSource_.next();
    request.context.flow.extensionGeneratedID = Text(uuidSource_.next().string());
    // The same token as in the client node's identity, so that the flow and matchedProcessNode
    // describe one process. Change them together.
    request.context.flow.sourceProcessAuditToken = clientToken;
    request.context.flow.direction = FlowDirection::outbound;
    request.context.flow.transportProtocol = transport;
    // The host goes into the endpoint, hostText and matchedHostname, and the port into the
    // endpoint and the flow. Keep the copies equal, or the prompt would name different
    // destinations depending on which field is read.
    request.context.flow.remoteEndpoint = NetworkEndpoint{Text(host), port};
    request.context.flow.hostText = Text(host);
    request.context.flow.port = port;
    request.context.flow.timestamp = now;
    request.context.matchedProcessNode = client;
    // The chain holds the client's parent shell only; the client itself is carried by
    // matchedProcessNode.
    request.context.ancestorChain = {shell};
    request.context.matchedHostname = Text(host);
    request.context.dnsConfidence = DNSConfidence::exact;
    request.context.networkProfile = NetworkProfile::default_;
    return request;
}

// Queues directly instead of going through receivePrompt, which would answer at once when an
// automation directive applies.
void AgentPromptCoordinator::enqueuePreviewPrompt(const FlowPromptRequest& request) {
    checkOnMain();
    // This check must come before the insert_or_assign below, which would otherwise replace the
    // waiting prompt's real reply with the empty one.
    if (pendingReplies_.contains(request.id)) return;
    // Tested before the reply is stored, so a dropped prompt leaves no entry behind in
    // pendingReplies_.
    if (activePrompts_.value().size() >= maximumQueuedPrompts) {
        logger_.error("Dropped preview prompt " + request.id.string() + ": the queue already holds " +
                      std::to_string(maximumQueuedPrompts) + " prompts.");
        return;
    }
    // The empty reply marks the id as pending, which the duplicate check above relies on. It is
    // stored before the session is queued because observers of the queue are called on each change
    // and may look for it.
    pendingReplies_.insert_or_assign(request.id, [](std::optional<FlowPromptResponse>, std::optional<std::string>) {});
    enqueuePromptSession(makePromptSession(request));
    logger_.notice("Queued preview prompt " + request.id.string() + " for " + hostText(request, "<unknown>") + ".");
}

}  // namespace corvagate

/*
 * Holds flow prompts on the main executor until they are answered, then hands each answer to the
 * reply callback that came with the prompt. Two structures belong together: activePrompts_ keeps
 * the sessions in order and pendingReplies_ keeps the callback under the same prompt id, so a
 * session can be answered only while both have it. A new request is answered at once by the
 * automation directive, refused with an error text, or queued as a session prefilled from the
 * remembered choice and the stored rules. Answering takes callback and session out first, then
 * runs the callback, then adds to the recent responses.
 */
#include "CorvaGateAgent/AgentPromptCoordinator.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "CorvaGateAgent/MainExecutorCheck.hpp"
#include "core-models/FlowDestination.hpp"
#include "foundation/Dates.hpp"
#include "foundation/Json.hpp"
#include "ipc-contracts/CorvaGatePromptEndpointStore.hpp"
#include "ipc-contracts/FlowPromptExistingRuleAnalyzer.hpp"
#include "ipc-contracts/FlowPromptResolution.hpp"
#include "ipc-contracts/FlowPromptRuleBuilder.hpp"
#include "ipc-contracts/HostSuffixPattern.hpp"

namespace corvagate {

namespace {

// Joins the last count labels, each with a dot before it: {"api", "example", "com"} with 2 gives
// ".example.com". The count must not exceed the number of labels: the unsigned subtraction would
// wrap, the loop would not run and the result would be empty. Both callers keep within that.
std::string joinedLastLabels(const std::vector<std::string>& labels, std::size_t count) {
    std::string out;
    for (std::size_t i = labels.size() - count; i < labels.size(); ++i) out += "." + labels[i];
    return out;
}

}  // namespace

// Takes the last two labels, so "api.eu.example.com" gives ".example.com". A host of fewer than
// two labels is kept whole behind a dot: "localhost" gives ".localhost".
std::string AgentPromptCoordinator::defaultSuffixPattern(std::string_view host) {
    const auto labels = splitText(host, '.', true);
    if (labels.size() < 2) return "." + std::string(host);
    return joinedLastLabels(labels, 2);
}

// The matched hostname wins over the flow's own host text. The caller picks the fallback, since
// log lines and the response history word a missing host differently.
std::string AgentPromptCoordinator::hostText(const FlowPromptRequest& request, std::string_view fallback) {
    if (request.context.matchedHostname) return request.context.matchedHostname->str();
    if (request.context.flow.hostText) return request.context.flow.hostText->str();
    return std::string(fallback);
}

std::string AgentPromptCoordinator::mediumTimeOfDay(Timestamp time) { return localizedMediumTimeOfDay(time); }

AgentPromptCoordinator::AgentPromptCoordinator(platform::Executor& mainExecutor,
                                               const platform::ProcessInformation& processInformation,
                                               Collaborators collaborators)
    : mainExecutor_(mainExecutor),
      ownedUserDefaults_(collaborators.userDefaults ? nullptr
                                                    : std::make_unique<platform::JsonFileUserDefaults>(
                                                          userDefaultsProgram, processInformation)),
      userDefaults_(collaborators.userDefaults ? *collaborators.userDefaults : *ownedUserDefaults_),
      ruleSnapshotStore_(collaborators.ruleSnapshotStore
                             ? std::move(*collaborators.ruleSnapshotStore)
                             : RuleSnapshotStore(collaborators.fileManager, collaborators.homeDirectoryURL)),
      clock_(*collaborators.clock),
      uuidSource_(*collaborators.uuidSource),
      timestampFormatter_(collaborators.timestampFormatter ? std::move(collaborators.timestampFormatter)
                                                           : std::function<std::string(Timestamp)>(mediumTimeOfDay)),
      logger_(CorvaGateLogger::logger(CorvaGateLogCategory::agent, std::move(collaborators.logSink))),
      automationDirective_(FlowPromptAutomationDirective::fromEnvironment(processInformation.environment())),
      automationFocus_(FlowPromptAutomationFocus::fromEnvironment(processInformation.environment())) {
    const auto manifest =
        CorvaGatePromptEndpointStore::listenerEndpointURL(collaborators.fileManager, collaborators.homeDirectoryURL);
    // Worked out once, for display; "<nil>" is shown when no manifest location could be
    // determined.
    endpointPath_.set(manifest ? manifest->string() : "<nil>");
}

// Does not answer prompts still waiting; cancelAllPrompts() is the call that does.
AgentPromptCoordinator::~AgentPromptCoordinator() = default;

// Queue, replies and history are used without a lock, so the public operations make this check
// before touching them.
void AgentPromptCoordinator::checkOnMain() const { AGENT_DCHECK_ON(mainExecutor_); }

// --- Published state ---

const Published<std::vector<AgentPromptSession>>& AgentPromptCoordinator::activePrompts() const {
    checkOnMain();
    return activePrompts_;
}

const Published<std::vector<AgentResolvedPrompt>>& AgentPromptCoordinator::recentResponses() const {
    checkOnMain();
    return recentResponses_;
}

const Published<std::string>& AgentPromptCoordinator::listenerStatus() const {
    checkOnMain();
    return listenerStatus_;
}

const Published<std::string>& AgentPromptCoordinator::endpointPath() const {
    checkOnMain();
    return endpointPath_;
}

const Published<bool>& AgentPromptCoordinator::promptWindowVisible() const {
    checkOnMain();
    return promptWindowVisible_;
}

void AgentPromptCoordinator::setPromptWindowVisible(bool visible) {
    checkOnMain();
    promptWindowVisible_.set(visible);
}

void AgentPromptCoordinator::updatePromptSession(const AgentPromptSession& session) {
    checkOnMain();
    // An unknown id is ignored, as the prompt may have been answered while its session was being
    // edited. Edits have to be written back through here before resolvePrompt(id), which answers
    // from the queued copy.
    const auto index = queuedIndex(session.id());
    if (!index) return;
    activePrompts_.modify([&](std::vector<AgentPromptSession>& queue) { queue[*index] = session; });
}

// The index holds only until the queue next changes: an erase or a focused prompt inserted at the
// front shifts the later ones.
std::optional<std::size_t> AgentPromptCoordinator::queuedIndex(const Uuid& id) const {
    const auto& queue = activePrompts_.value();
    const auto found = std::find_if(queue.begin(), queue.end(), [&](const auto& s) { return s.id() == id; });
    if (found == queue.end()) return std::nullopt;
    return static_cast<std::size_t>(found - queue.begin());
}

// --- Operations ---

void AgentPromptCoordinator::receivePrompt(const FlowPromptRequest& request, PromptReply reply) {
    checkOnMain();
    if (automationDirective_ && automationDirective_->matches(request)) {
        // The directive is tried before the duplicate and queue-size checks, so a matching request
        // is never refused and enters neither the queue nor pendingReplies_. The namespace
        // qualifier is needed because the member makeResponse would otherwise hide the free
        // function.
        const FlowPromptResponse response = corvagate::makeResponse(automationDirective_->preset, request);
        reply(response, std::nullopt);
        recordResolution(request, response, true);
        logger_.notice("Auto-resolved prompt " + request.id.string() + " using preset " +
                       std::string(rawValue(automationDirective_->preset)) + ".");
        return;
    }
    // A second delivery under a queued id would leave two sessions under one id and orphan the
    // first reply; the first one stays and the newcomer is told why.
    if (pendingReplies_.contains(request.id) || queuedIndex(request.id)) {
        refuse(request, reply, duplicatePromptError, "a prompt with this identifier is already queued");
        return;
    }
    if (activePrompts_.value().size() >= maximumQueuedPrompts) {
        refuse(request, reply, queueFullError,
               "the queue already holds " + std::to_string(maximumQueuedPrompts) + " prompts");
        return;
    }
    // Stored before the session is queued, because answerPrompt does nothing for a session whose
    // reply is missing. From here on the id also counts as taken for the duplicate check.
    pendingReplies_.insert_or_assign(request.id, std::move(reply));
    enqueuePromptSession(makePromptSession(request));
    logger_.notice("Queued prompt " + request.id.string() + " for " + hostText(request, "<unknown>") + ".");
}

// Answers at once with an error and no response. The caller gets only the short error text, while
// the fuller reason goes to the log; nothing is added to the recent responses.
void AgentPromptCoordinator::refuse(const FlowPromptRequest& request, const PromptReply& reply, std::string_view error,
                                    std::string_view reason) {
    logger_.error("Refused prompt " + request.id.string() + " for " + hostText(request, "<unknown>") + ": " +
                  std::string(reason) + ".");
    reply(std::nullopt, std::string(error));
}

void AgentPromptCoordinator::enqueuePromptSession(AgentPromptSession session) {
    if (automationFocus_ && automationFocus_->matches(session.request)) {
        // Built before the insert, which moves the session away. Of several focused prompts the
        // latest to arrive stands first; the others keep their order of arrival.
        const std::string message = "Prioritized automation-focused prompt " + session.id().string() + " for " +
                                    hostText(session.request, "<unknown>") + " at the front of the queue.";
        activePrompts_.modify([&](auto& queue) { queue.insert(queue.begin(), std::move(session)); });
        logger_.notice(message);
        return;
    }
    activePrompts_.modify([&](auto& queue) { queue.push_back(std::move(session)); });
}

void AgentPromptCoordinator::resolvePrompt(const Uuid& id, AgentPromptDecisionPreset preset) {
    checkOnMain();
    const auto index = queuedIndex(id);
    if (!index) return;
    // The preset is written into the queued session because the call below answers with whatever
    // that session holds.
    activePrompts_.modify([&](auto& queue) { queue[*index].selectedPreset = preset; });
    resolvePrompt(id);
}

void AgentPromptCoordinator::resolvePrompt(const Uuid& id) {
    checkOnMain();
    answerPrompt(id, AgentPromptDecisionPreset::allowOnce, true);
}

void AgentPromptCoordinator::cancelPrompt(const Uuid& id) {
    checkOnMain();
    answerPrompt(id, AgentPromptDecisionPreset::blockOnce, false);
}

// With rememberChoice the session is answered as it stands (the preset argument is unused) and
// remembered; without it, it is answered with the preset and nothing is remembered or logged.
void AgentPromptCoordinator::answerPrompt(const Uuid& id, AgentPromptDecisionPreset preset, bool rememberChoice) {
    const auto index = queuedIndex(id);
    if (!index) return;
    const auto pending = pendingReplies_.find(id);
    if (pending == pendingReplies_.end()) return;
    // The reply is taken out of the map before anything else happens, so a second answer for the
    // same id, even one made from inside the reply, finds nothing and the callback runs once.
    PromptReply reply = std::move(pending->second);
    pendingReplies_.erase(pending);

    // A copy, since the queued session is erased below while its request and selection are still
    // needed for the response, the history and the log.
    AgentPromptSession session = activePrompts_.value()[*index];
    if (!rememberChoice) session.selectedPreset = preset;
    const bool hasProcess = FlowPromptResolution::flowHasProcess(session.request);
    if (!hasProcess) session.selectedPreset = oncePreset(session.selectedPreset);
    // The index found at the top is still right, as nothing has changed the queue since.
    activePrompts_.modify([&](auto& queue) { queue.erase(queue.begin() + static_cast<std::ptrdiff_t>(*index)); });

    // A flow without a process offers no choice but once, nor switches to remember.
    if (rememberChoice && hasProcess) rememberSelection(session);
    const FlowPromptResponse response =
        makeResponse(session.request, session.selectedPreset, session.ruleSelection, session.suggestedRule());
    // By now the prompt is gone from both structures, so a callback that looks at this object sees
    // it as finished.
    reply(response, std::nullopt);
    recordResolution(session.request, response, false);
    if (rememberChoice) {
        logger_.notice("Resolved prompt " + id.string() + " as " + std::string(rawValue(session.selectedPreset)) + ".");
    }
}

// One key serves for all prompts, so each remembered answer replaces the one before, whatever flow
// it was for. makePromptSession reads the same JSON back to prefill the next session.
void AgentPromptCoordinator::rememberSelection(const AgentPromptSession& session) {
    try {
        const std::string encoded =
            encodeJsonCompact(StoredPromptPreference::make(session.selectedPreset, session.ruleSelection));
        userDefaults_.setData(StoredPromptPreference::userDefaultsKey, Bytes(encoded.begin(), encoded.end()));
    } catch (const std::exception&) {
        // Not remembered; the answer goes on.
    }
}

void AgentPromptCoordinator::cancelAllPrompts() {
    checkOnMain();
    if (activePrompts_.value().empty()) return;
    // Works on a copy with the queue emptied in one step, so a prompt queued by one of the replies
    // is not swept up in this round. Sessions not yet reached still have their entry in
    // pendingReplies_, which keeps their ids refused as duplicates until they are answered.
    const std::vector<AgentPromptSession> cancelled = activePrompts_.value();
    activePrompts_.set({});
    for (const AgentPromptSession& session : cancelled) {
        const auto pending = pendingReplies_.find(session.id());
        if (pending == pendingReplies_.end()) continue;
        PromptReply reply = std::move(pending->second);
        pendingReplies_.erase(pending);
        // No rule of the session is passed on, so makeResponse takes the one FlowPromptRuleBuilder
        // gives for blocking once.
        const FlowPromptResponse response =
            makeResponse(session.request, AgentPromptDecisionPreset::blockOnce, session.ruleSelection, std::nullopt);
        reply(response, std::nullopt);
        recordResolution(session.request, response, false);
    }
    logger_.notice("Cancelled all queued prompts without persisting new rules.");
}

// Adds to the history alone: the queue and the waiting replies stay as they are, so this does not
// close a queued prompt.
void AgentPromptCoordinator::recordAutomatedResolution(const FlowPromptRequest& request,
                                                       const FlowPromptResponse& response) {
    checkOnMain();
    recordResolution(request, response, true);
}

void AgentPromptCoordinator::recordResolution(const FlowPromptRequest& request, const FlowPromptResponse& response,
                                              bool automated) {
    const std::string host = hostText(request, "unknown-host");
    AgentResolvedPrompt entry{
        request.id, (automated ? "Auto-resolved " : "Resolved ") + host,
        std::string(rawValue(response.action)) + " " + std::string(rawValue(response.scope)) + " for " + host,
        timestampFormatter_(clock_.now())};
    // Newest first. Inserting may bring the list one over the limit, and the resize then drops the
    // oldest entry at the end.
    recentResponses_.modify([&](std::vector<AgentResolvedPrompt>& recent) {
        recent.insert(recent.begin(), std::move(entry));
        if (recent.size() > maximumRecentResponses) recent.resize(maximumRecentResponses);
    });
}

void AgentPromptCoordinator::updateListenerStatus(std::string status) {
    checkOnMain();
    listenerStatus_.set(std::move(status));
}

FlowPromptResponse AgentPromptCoordinator::makeResponse(const FlowPromptRequest& request,
                                                        AgentPromptDecisionPreset preset,
                                                        const FlowPromptRuleSelection& ruleSelection,
                                                        const std::optional<Rule>& suggestedRule) {
    // The preset alone decides action, scope and persistence. A rule that was passed in goes
    // before a built one.
    FlowPromptResponse response;
    response.promptID = request.id;
    response.action = action(preset);
    response.scope = scope(preset);
    response.persist = persist(preset);
    // A temporary answer carries no rule selection, though the rule builder below is still given
    // it.
    if (response.scope != RuleScope::temporary) response.ruleSelection = ruleSelection;
    response.suggestedRule = suggestedRule ? suggestedRule
                                           : FlowPromptRuleBuilder::buildSuggestedRule(request, response.action,
                                                                                       response.scope, ruleSelection);
    return response;
}

std::string AgentPromptCoordinator::menuBarSymbol() const {
    checkOnMain();
    return activePrompts_.value().empty() ? "shield" : "shield.lefthalf.filled";
}

std::string AgentPromptCoordinator::statusSummary() const {
    checkOnMain();
    const std::size_t count = activePrompts_.value().size();
    if (count == 0) return "No active prompts";
    // One prompt reads "1 prompt awaiting a decision", two read "2 prompts awaiting a decision".
    return std::to_string(count) + " prompt" + (count == 1 ? "" : "s") + " awaiting a decision";
}

// --- Sessions ---

AgentPromptSession AgentPromptCoordinator::makePromptSession(const FlowPromptRequest& request) const {
    checkOnMain();
    // What the request itself can offer; it is the upper bound for the remembered switches merged
    // in below.
    const FlowPromptRuleSelection defaults = FlowPromptRuleBuilder::defaultSelection(request);

    std::optional<StoredPromptPreference> remembered;
    if (const auto stored = userDefaults_.data(StoredPromptPreference::userDefaultsKey)) {
        try {
            remembered = decodeJson<StoredPromptPreference>(
                std::string_view(reinterpret_cast<const char*>(stored->data()), stored->size()));
        } catch (const JsonReadError&) {
            // Unreadable counts as no remembered choice; the next answer overwrites it.
        }
    }

    RuleList existingRules;
    try {
        // Loaded anew for each prompt, so rules saved since the last one are taken into account.
        // On failure the list stays empty and the prompt is still shown.
        existingRules = ruleSnapshotStore_.load().rules;
    } catch (const std::exception&) {
        // An unreadable snapshot offers no rule for reuse.
    }
    const auto candidate = FlowPromptExistingRuleAnalyzer::signerChangeCandidate(request, existingRules);

    AgentPromptSession session;
    session.request = request;
    session.receivedAt = clock_.now();
    session.ruleSelection = defaults;
    if (remembered) {
        // A remembered choice can only switch off what this request offers; the host mode is taken
        // over as it was, its pattern carried to the new host.
        FlowPromptRuleSelection& merged = session.ruleSelection;
        // Both sides must agree: a switch offered here but remembered as off starts off, and one
        // remembered as on but not offered here stays off.
        merged.includeExactProcess = defaults.includeExactProcess && remembered->includeExactProcess;
        // The signer switch follows the remembered exact-process switch, and needs the request to
        // offer both signer and exact process.
        merged.includeSigner =
            defaults.includeSigner && defaults.includeExactProcess && remembered->includeExactProcess;
        merged.includeAncestorApp = defaults.includeAncestorApp && remembered->includeAncestorApp;
        merged.includeProcessTag = defaults.includeProcessTag && remembered->includeProcessTag;
        merged.hostMatchMode = remembered->hostMatchMode;
        merged.hostPatternOverride = resolvedHostPatternOverride(*remembered, request);
        merged.includePortExact = defaults.includePortExact && remembered->includePortExact;
        merged.includeProtocol = defaults.includeProtocol && remembered->includeProtocol;
        session.selectedPreset = remembered->preset;
        session.rememberedPreset = remembered->preset;
    } else {
        session.selectedPreset = AgentPromptDecisionPreset::allowOnce;
    }
    // Of a remembered lasting choice a flow without a process takes the action alone, and the window
    // does not show that choice as its own.
    if (!FlowPromptResolution::flowHasProcess(request)) {
        session.selectedPreset = oncePreset(session.selectedPreset);
        session.rememberedPreset.reset();
    }
    session.signerChangeCandidate = candidate;
    if (candidate) {
        // The session gets its own copy of the rule, as the list ends with this call. If no rule
        // has that id, the candidate stays without a template.
        const auto found = std::find_if(existingRules.begin(), existingRules.end(),
                                        [&](const Rule& rule) { return rule.id == candidate->existingRuleID; });
        if (found != existingRules.end()) session.signerReuseTemplateRule = *found;
    }
    // Reuse starts switched on whenever there is a candidate.
    session.reuseExistingSignerRule = candidate.has_value();
    return session;
}

// Carries a remembered host choice over to the new request's host. Exact mode takes the new host,
// never the remembered one, and gives nothing without a host. Suffix mode keeps the remembered
// pattern if the host falls under it, and otherwise cuts a suffix of similar depth from the new
// host.
std::optional<Text> AgentPromptCoordinator::resolvedHostPatternOverride(const StoredPromptPreference& remembered,
                                                                        const FlowPromptRequest& request) {
    const Text* host = FlowDestination::host(request.context);
    switch (remembered.hostMatchMode) {
        case FlowPromptHostMatchMode::none:
            return std::nullopt;
        case FlowPromptHostMatchMode::exact:
            if (!host) return std::nullopt;
            return *host;
        case FlowPromptHostMatchMode::suffix:
            break;
    }
    // With no host to compare against, the remembered pattern stays unchanged.
    if (!host) return remembered.hostPatternOverride;
    if (!remembered.hostPatternOverride) return Text(defaultSuffixPattern(host->view()));

    const std::string cleaned = trimCharacters(cleanedHostSuffixPattern(remembered.hostPatternOverride->view()), ".");
    if (cleaned.empty()) return Text(defaultSuffixPattern(host->view()));
    // The dot before the pattern makes it match at a label boundary: "example.com" covers itself
    // and "api.example.com", but not "notexample.com".
    if (canonicallyEqual(host->view(), cleaned) || hasSuffix(host->view(), "." + cleaned)) return Text("." + cleaned);

    const auto hostLabels = splitText(host->view(), '.', true);
    if (hostLabels.size() < 2) return *host;
    const std::size_t patternLabels = splitText(cleaned, '.', true).size();
    // Takes as many labels as the remembered pattern had, but leaves at least one label of the
    // host out. For "cdn.img.other.net" a two-label pattern gives min(2, 3) = 2 and ".other.net";
    // a five-label one gives min(5, 3) = 3 and ".img.other.net".
    return Text(joinedLastLabels(hostLabels, std::min(patternLabels, hostLabels.size() - 1)));
}

}  // namespace corvagate

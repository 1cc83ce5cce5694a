/*
 * Builds everything the prompt window displays from one session, and computes the session that
 * follows from each choice made in it. The choosing functions take the session by value and return
 * it, changed or not, so the caller must keep the result and call state() again to see its effect.
 * The option IDs and tags that state() hands out are the ones these functions expect back. Action
 * and scope live together in the selected preset, which is split and recombined whenever one of
 * them changes.
 */
#include "CorvaGateAgent/TrafficPromptViewState.hpp"

#include <utility>

#include "ipc-contracts/FlowPromptResolution.hpp"

namespace corvagate::TrafficPromptViewModel {

namespace {

// Sets the order of the duration choices; state() fills view.durations by the same index, so both
// must have the same length.
constexpr std::array<RuleScope, 3> kDurations{RuleScope::temporary, RuleScope::session, RuleScope::persistent};

// The word is looked up through the allow preset, and the Block button uses it as well.
std::string durationWord(RuleScope scope) {
    return std::string(durationTitle(decisionPreset(RuleAction::allow, scope)));
}

// An answer about a flow without a process makes no rule, so it lasts for that flow alone.
bool offersDuration(const AgentPromptSession& session, RuleScope scope) {
    return scope == RuleScope::temporary || FlowPromptResolution::flowHasProcess(session.request);
}

}  // namespace

TrafficPromptViewState state(const AgentPromptSession& session, std::size_t queuedCount, const TimeFormatter& time) {
    const FlowContext& context = session.request.context;
    const RuleScope selectedScope = scope(session.selectedPreset);
    TrafficPromptViewState view;
    view.sessionID = session.id();
    view.destination = TrafficPromptFacts::host(context) + ":" + TrafficPromptFacts::port(context);
    // The count includes the prompt on display, so a single one shows no pending text;
    // showsCancelAll below uses the same threshold.
    if (queuedCount >= 2) view.pendingText = std::to_string(queuedCount) + " pending";
    view.proto = TrafficPromptFacts::proto(context);
    view.direction = context.flow.direction == FlowDirection::inbound ? "Inbound" : "Outbound";
    view.processTitle = TrafficPromptFacts::processTitle(context);
    if (session.rememberedPreset) view.rememberedText = "Remembered: " + std::string(title(*session.rememberedPreset));
    // An empty formatter is permitted and gives an empty text; calling it unchecked would throw.
    view.receivedAtText = time ? time(session.receivedAt) : std::string();
    for (std::size_t i = 0; i < kDurations.size(); ++i) {
        // A duration that cannot be chosen is still listed, with its last flag false.
        view.durations[i] = {durationWord(kDurations[i]), kDurations[i] == selectedScope,
                             offersDuration(session, kDurations[i])};
    }
    view.processDetails = {{"Path", TrafficPromptFacts::processPath(context)},
                           {"Signer", TrafficPromptFacts::signerTitle(context)},
                           {"Tags", TrafficPromptFacts::tagsTitle(context)},
                           {"Ancestors", TrafficPromptFacts::ancestorSummary(context)}};
    for (const auto& option : TrafficPromptFacts::hostScopeOptions(context)) {
        // Just the ID and title go to the view; choosingHostScope() looks up the mode and pattern
        // again from the ID.
        view.hostOptions.push_back({option.id, option.title});
    }
    view.selectedHostOption = TrafficPromptFacts::selectedHostScopeID(context, session.ruleSelection);
    // The tags "any" and "exact" are fixed words that choosingPort() and choosingProtocol()
    // compare against, while the titles are free to change.
    view.portOptions = {{"any", "Any port"}, {"exact", TrafficPromptFacts::port(context)}};
    view.selectedPortOption = session.ruleSelection.includePortExact ? "exact" : "any";
    view.protocolOptions = {{"any", "Any protocol"}, {"exact", view.proto}};
    view.selectedProtocolOption = session.ruleSelection.includeProtocol ? "exact" : "any";
    view.includeExactProcess = session.ruleSelection.includeExactProcess;
    view.includeAncestorApp = session.ruleSelection.includeAncestorApp;
    view.includeProcessTag = session.ruleSelection.includeProcessTag;
    view.signerChangeSummary = TrafficPromptFacts::signerChangeSummary(context, session.signerChangeCandidate);
    view.reuseExistingSignerRule = session.reuseExistingSignerRule;
    // The signer choice is off while the temporary scope is selected and on for any other scope.
    view.signerChoiceEnabled = selectedScope != RuleScope::temporary;
    view.previewText = rulePreviewText(session.suggestedRule());
    view.showsCancelAll = queuedCount >= 2;
    view.blockTitle = "Block " + durationWord(selectedScope);
    view.allowTitle = "Allow " + durationWord(selectedScope);
    return view;
}

AgentPromptSession choosingDuration(AgentPromptSession session, RuleScope newScope) {
    // Checks the offer again instead of relying on the view, so an unavailable duration leaves the
    // session as it was.
    if (!offersDuration(session, newScope)) return session;
    // Replaces the scope and keeps the action: a blocking preset stays a blocking one when the
    // duration changes to session.
    session.selectedPreset = decisionPreset(action(session.selectedPreset), newScope);
    return session;
}

AgentPromptSession choosingHostScope(AgentPromptSession session, std::string_view optionID) {
    const auto option = TrafficPromptFacts::hostScopeOption(session.request.context, optionID);
    if (!option) return session;
    // Mode and pattern are set together. Picking "suffix:.example.com" stores the suffix mode with
    // ".example.com", and picking "any" clears an earlier pattern, which would otherwise outlive
    // its mode.
    session.ruleSelection.hostMatchMode = option->mode;
    session.ruleSelection.hostPatternOverride =
        option->pattern ? std::optional<Text>(Text(*option->pattern)) : std::nullopt;
    return session;
}

AgentPromptSession choosingPort(AgentPromptSession session, std::string_view tag) {
    // Any tag other than "exact" switches the port condition off, unknown tags included.
    session.ruleSelection.includePortExact = tag == "exact";
    return session;
}

AgentPromptSession choosingProtocol(AgentPromptSession session, std::string_view tag) {
    // Follows the same rule as the port: "exact" switches the condition on, any other tag off.
    session.ruleSelection.includeProtocol = tag == "exact";
    return session;
}

AgentPromptDecisionPreset answerPreset(const AgentPromptSession& session, RuleAction newAction) {
    // Joins the action asked for with the duration already selected, whatever action the preset
    // held. With an allowing session preset, a block answer gives the blocking session preset; the
    // session itself is not changed.
    return decisionPreset(newAction, scope(session.selectedPreset));
}

}  // namespace corvagate::TrafficPromptViewModel

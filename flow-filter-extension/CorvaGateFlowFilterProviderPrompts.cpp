// The provider's prompt round trip: a flow that rule evaluation leaves to a prompt is put to the
// agent and waits for the answer, or, in shadow mode without an automation directive, is allowed
// at once while the prompt is answered in the background.

#include <exception>
#include <string>
#include <utility>
#include <variant>

#include "flow-filter-extension/CorvaGateFlowFilterProvider.hpp"
#include "flow-filter-extension/ObserveOnlyPrompts.hpp"
#include "foundation/RawValueEnum.hpp"

namespace corvagate {

namespace {

// Marks an allow given before any answer exists, so that it can be told from a decision a response
// produced.
constexpr std::string_view shadowPendingReasonCode = "prompt_shadow_allow_pending";

}  // namespace

// Each code ends in "fallback_drop" because resolvePromptDecision pairs it with a drop: a failed
// round trip on the waiting path blocks the flow and never lets it through.
std::string_view CorvaGateFlowFilterProvider::promptFailureReasonCode(CorvaGatePromptAgentClientError::Kind failure) {
    using Kind = CorvaGatePromptAgentClientError::Kind;
    switch (failure) {
        case Kind::remoteFailure:
            return "prompt_agent_remote_failure_fallback_drop";
        case Kind::transportFailure:
            return "prompt_agent_transport_failure_fallback_drop";
        case Kind::missingEndpoint:
            return "prompt_agent_missing_fallback_drop";
        case Kind::invalidEndpointData:
            return "prompt_agent_invalid_endpoint_fallback_drop";
        case Kind::invalidRequestEncoding:
            return "prompt_agent_invalid_request_fallback_drop";
        case Kind::invalidResponseDecoding:
            return "prompt_agent_invalid_response_fallback_drop";
        case Kind::missingResponse:
            return "prompt_agent_missing_response_fallback_drop";
    }
    // Reached only by a value that matches no case. With no default label, a compiler that warns
    // on enum switches can point at a kind added later.
    return "prompt_agent_transport_failure_fallback_drop";
}

// Builds a new client for each call, asking for the console user's home directory again each time.
// Callers use it as a temporary that ends with their statement, so a callback given to submit must
// not refer to it.
CorvaGatePromptAgentClient CorvaGateFlowFilterProvider::promptAgentClient() const {
    return CorvaGatePromptAgentClient(fileManager_, consoleUserHomeDirectoryURL(),
                                      std::string(CorvaGatePromptEndpointStore::defaultLoopbackHost),
                                      promptLoopbackPort_, promptClientServices_);
}

FlowDecision CorvaGateFlowFilterProvider::resolvePromptDecision(const FlowContext& context,
                                                                const RuleSnapshotEnvelope& existingSnapshot,
                                                                const FlowDecision& evaluatedDecision) {
    // The fresh random id ties the prompt, the decision and the log lines of this one flow
    // together.
    const FlowPromptRequest request{Uuid::random(), context, std::nullopt};
    // A failure keeps the rule that evaluation matched, so the drop can still be traced to what
    // led to the prompt.
    const auto failed = [&](std::string_view reasonCode) {
        return FlowDecision{FlowDecisionAction::drop, Text(std::string(reasonCode)), evaluatedDecision.matchedRuleID,
                            request.id, 0};
    };
    try {
        // The filter only needs to know that a directive is there: the agent applies it itself.
        const bool directivePresent =
            CorvaGateFilterVendorConfiguration::decodedPromptAutomationDirective(*vendorConfiguration()).has_value();
        // Both conditions count: with a directive present, shadow mode also takes the waiting path
        // below and uses the agent's result.
        if (shadowPromptDropEnabled() && !directivePresent) {
            enqueueObserveOnlyPrompt(request, evaluatedDecision);
            return FlowDecision{FlowDecisionAction::allow, Text(std::string(shadowPendingReasonCode)),
                                evaluatedDecision.matchedRuleID, request.id, 0};
        }

        // The flow's decision waits here for the agent, unlike on the shadow path above.
        const CorvaGatePromptResult result = promptAgentClient().submitSync(request, promptAgentTimeoutSeconds);
        if (const auto* response = std::get_if<FlowPromptResponse>(&result)) {
            return applyPromptResponse(*response, request, existingSnapshot, evaluatedDecision, "Resolved prompt");
        }
        // Should the result hold neither alternative, std::get throws std::bad_variant_access,
        // which the handler below turns into a drop.
        const auto& error = std::get<CorvaGatePromptAgentClientError>(result);
        logger_.error("Prompt bridge request failed for flow " + context.flow.extensionGeneratedID.str() + ": " +
                      error.errorDescription());
        return failed(promptFailureReasonCode(error.kind()));
    } catch (const std::exception& error) {
        // This covers the whole try block, so a failure while reading the directive or applying
        // the response is also reported as a transport failure.
        logger_.error("Prompt bridge request failed for flow " + context.flow.extensionGeneratedID.str() + ": " +
                      error.what());
        return failed(promptFailureReasonCode(CorvaGatePromptAgentClientError::Kind::transportFailure));
    }
}

void CorvaGateFlowFilterProvider::enqueueObserveOnlyPrompt(const FlowPromptRequest& request,
                                                           const FlowDecision& evaluatedDecision) {
    // The key comes from the context and not from the request's id, which is new for each flow and
    // would never match a waiting prompt.
    const std::string key = ObserveOnlyPrompts::key(request.context);
    const auto admission = observeOnlyPrompts_->admit(key);
    // Only the prompt is given up here. The caller returns its allow whether or not the prompt was
    // admitted.
    if (admission != ObserveOnlyPrompts::Admission::admitted) {
        logger_.debug("Observe-only prompt " + request.id.string() + " for flow " +
                      request.context.flow.extensionGeneratedID.str() + " was not sent: " +
                      (admission == ObserveOnlyPrompts::Admission::duplicate
                           ? std::string("a prompt for the same process, host and port is still waiting.")
                           : std::to_string(ObserveOnlyPrompts::maximumInFlight) + " prompts are still waiting."));
        return;
    }
    // The answer may come after the provider is gone; the prompts' record tells, and holds the
    // provider while an answer is handed on or handled. It is handled on a worker: saving its rule
    // may wait for the store's lock, which the exchanges' queue must not.
    std::weak_ptr<ObserveOnlyPrompts> prompts = observeOnlyPrompts_;
    // The request and the evaluated decision are captured by copy, since the caller's objects may
    // be gone when the answer comes. The raw "this" may be used only inside whileOwnerLives.
    promptAgentClient().submit(request, [this, prompts, key, request, evaluatedDecision](CorvaGatePromptResult result) {
        // Locking keeps the record alive, not the provider, so the whileOwnerLives call is still
        // needed before any member is touched.
        const auto alive = prompts.lock();
        if (!alive) return;
        alive->whileOwnerLives([&] {
            promptAnswerWorkers_->run([this, alive, key, request, evaluatedDecision, result] {
                // Checked a second time because the outer guard covers only the handing over: the
                // provider may go between the queueing of this work and its run.
                alive->whileOwnerLives([&] {
                    try {
                        completeObserveOnlyPrompt(request, evaluatedDecision, result);
                    } catch (const std::exception& error) {
                        logger_.error("Observe-only prompt request failed for flow " +
                                      request.context.flow.extensionGeneratedID.str() + ": " + error.what());
                    }
                    // Stands after the try block so that a failed answer releases the key too.
                    // Otherwise later flows of the same process, host and port would be refused as
                    // duplicates, and the entry would keep counting towards the maximum in flight.
                    alive->finish(key);
                });
            });
        });
    });
}

// Runs on a worker after the flow was already allowed, so nothing here changes that verdict. What
// remains is the effect of applyPromptResponse, such as a saved rule, and the log line.
void CorvaGateFlowFilterProvider::completeObserveOnlyPrompt(const FlowPromptRequest& request,
                                                            const FlowDecision& evaluatedDecision,
                                                            const CorvaGatePromptResult& result) {
    // A failure yields no fallback decision here, as there is no flow left to drop. The calling
    // worker still releases the key after this return.
    if (const auto* error = std::get_if<CorvaGatePromptAgentClientError>(&result)) {
        logger_.error("Observe-only prompt request failed for flow " + request.context.flow.extensionGeneratedID.str() +
                      ": " + error->errorDescription());
        return;
    }
    // Takes the snapshot as it is now and not the one of the evaluation, because the rules may
    // have changed while the prompt was waiting.
    const FlowDecision decision =
        applyPromptResponse(std::get<FlowPromptResponse>(result), request, currentPersistableRuleSnapshot(),
                            evaluatedDecision, "Async-resolved prompt");
    logger_.notice("Observe-only prompt " + request.id.string() + " completed with " +
                   std::string(rawValue(decision.action)) + " / " + decision.reasonCode.str() + ".");
}

}  // namespace corvagate

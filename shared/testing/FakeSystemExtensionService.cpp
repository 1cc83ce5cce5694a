/*
 * Plays the system's side of extension requests: a submission is listed, given an id and answered
 * with the steps scripted for it, which deliver() checks and posts to the executor as calls on the
 * delegate. A request without a script stays open until the test delivers steps itself, except a
 * properties request for an extension set as installed. The state has no lock, so the test's calls
 * and the executor's tasks must not run at the same time.
 */
#include "testing/FakeSystemExtensionService.hpp"

#include <deque>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace corvagate::platform {

// Held by shared_ptr because posted steps write to it and may run after the service is gone.
struct FakeSystemExtensionService::State {
    struct Request {
        Kind kind = Kind::properties;
        std::string bundleIdentifier;
        std::weak_ptr<SystemExtensionRequestDelegate> delegate;
        bool approvalAsked = false;
        bool ended = false;  // its finish or failure is posted
    };

    SystemExtensionRequestID nextID = 1;
    std::vector<Submission> submissions;
    std::map<SystemExtensionRequestID, Request> requests;
    // One queue per kind and bundle identifier; each submission uses up one script from the front.
    std::map<std::pair<Kind, std::string>, std::deque<std::vector<Step>>> scripts;
    // The transparent comparison lets submit() look up a string_view without building a string.
    std::map<std::string, std::vector<SystemExtensionProperties>, std::less<>> installed;
    std::vector<SystemExtensionReplacementAction> replacementAnswers;
};

namespace {

// Finish and Fail are the two ways a request ends; deliver() accepts nothing for it afterwards.
bool endsRequest(const FakeSystemExtensionService::Step& step) {
    return std::holds_alternative<FakeSystemExtensionService::Finish>(step) ||
           std::holds_alternative<FakeSystemExtensionService::Fail>(step);
}

}  // namespace

FakeSystemExtensionService::FakeSystemExtensionService(Executor& deliveryExecutor)
    : executor_(deliveryExecutor), state_(std::make_shared<State>()) {}

FakeSystemExtensionService::~FakeSystemExtensionService() = default;

SystemExtensionRequestID FakeSystemExtensionService::submitPropertiesRequest(
    std::string_view bundleIdentifier, std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
    return submit(Kind::properties, bundleIdentifier, std::move(delegate));
}

SystemExtensionRequestID FakeSystemExtensionService::submitActivationRequest(
    std::string_view bundleIdentifier, std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
    return submit(Kind::activation, bundleIdentifier, std::move(delegate));
}

SystemExtensionRequestID FakeSystemExtensionService::submit(Kind kind, std::string_view bundleIdentifier,
                                                            std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
    // Ids start at 1 and rise, so the request map, and with it openRequests(), runs in order of
    // submission.
    const SystemExtensionRequestID id = state_->nextID++;
    state_->submissions.push_back({id, kind, std::string(bundleIdentifier)});
    state_->requests.emplace(id, State::Request{kind, std::string(bundleIdentifier), std::move(delegate)});

    auto& queued = state_->scripts[{kind, std::string(bundleIdentifier)}];
    // A waiting script goes before the installed properties, so a test can make one lookup fail
    // for an extension that is otherwise installed.
    if (!queued.empty()) {
        std::vector<Step> steps = std::move(queued.front());
        // The vector in front has been moved from; left there, it would give the next submission
        // an empty script.
        queued.pop_front();
        deliver(id, std::move(steps));
    } else if (const auto installed = state_->installed.find(bundleIdentifier);
               kind == Kind::properties && installed != state_->installed.end()) {
        // An identifier set with an empty list is answered as well, with no properties and then a
        // finish. Only an identifier never set leaves the request open.
        deliver(id, {FoundProperties{installed->second}, Finish{}});
    }
    return id;
}

void FakeSystemExtensionService::script(Kind kind, std::string_view bundleIdentifier, std::vector<Step> steps) {
    // With two scripts for the same pair, the first submission gets the first, the second gets the
    // second, and a third is treated as unscripted.
    state_->scripts[{kind, std::string(bundleIdentifier)}].push_back(std::move(steps));
}

void FakeSystemExtensionService::setInstalled(std::string_view bundleIdentifier,
                                              std::vector<SystemExtensionProperties> properties) {
    state_->installed.insert_or_assign(std::string(bundleIdentifier), std::move(properties));
}

// Misuse by the test throws here, at the call, rather than later in the executor. The steps before
// the offending one have been posted by then. Several calls for one request add up: approval asked
// in one call cannot be asked again in the next.
void FakeSystemExtensionService::deliver(SystemExtensionRequestID request, std::vector<Step> steps) {
    const auto found = state_->requests.find(request);
    if (found == state_->requests.end()) throw std::logic_error("no such system-extension request");
    State::Request& entry = found->second;
    for (Step& step : steps) {
        if (entry.ended) throw std::logic_error("a system-extension request has nothing after its end");
        if (entry.kind == Kind::properties &&
            (std::holds_alternative<AskReplacement>(step) || std::holds_alternative<NeedApproval>(step))) {
            throw std::logic_error("a properties request asks no replacement or approval");
        }
        if (std::holds_alternative<NeedApproval>(step)) {
            if (entry.approvalAsked) throw std::logic_error("a request asks for approval at most once");
            entry.approvalAsked = true;
        }
        // Has to be read before `step` is moved into the task below. It takes effect on posting,
        // so openRequests() drops the request before its delegate has heard of the end.
        entry.ended = endsRequest(step);
        executor_.async([state = state_, delegate = entry.delegate, request, step = std::move(step)] {
            // The delegate is looked up when the step runs, not when it is posted: one destroyed
            // in between gets no call, and one still there is kept alive during its call.
            const auto target = delegate.lock();
            if (!target) return;
            std::visit(
                [&](const auto& s) {
                    using S = std::decay_t<decltype(s)>;
                    if constexpr (std::is_same_v<S, AskReplacement>) {
                        // The answer exists only once the executor has run this step; until then
                        // replacementAnswers() lacks it.
                        state->replacementAnswers.push_back(
                            target->actionForReplacingExtension(request, s.existing, s.replacement));
                    } else if constexpr (std::is_same_v<S, NeedApproval>) {
                        target->requestNeedsUserApproval(request);
                    } else if constexpr (std::is_same_v<S, FoundProperties>) {
                        target->requestFoundProperties(request, s.properties);
                    } else if constexpr (std::is_same_v<S, Finish>) {
                        target->requestDidFinish(request, s.result);
                    } else {
                        target->requestDidFail(request, s.error);
                    }
                },
                step);
        });
    }
}

// Refers to the live list, so a later submission shows up in it and may invalidate references to
// its elements. The overload by kind returns a copy.
const std::vector<FakeSystemExtensionService::Submission>& FakeSystemExtensionService::submissions() const {
    return state_->submissions;
}

std::vector<FakeSystemExtensionService::Submission> FakeSystemExtensionService::submissions(Kind kind) const {
    std::vector<Submission> result;
    for (const auto& submission : state_->submissions) {
        if (submission.kind == kind) result.push_back(submission);
    }
    return result;
}

std::vector<SystemExtensionReplacementAction> FakeSystemExtensionService::replacementAnswers() const {
    return state_->replacementAnswers;
}

std::vector<SystemExtensionRequestID> FakeSystemExtensionService::openRequests() const {
    std::vector<SystemExtensionRequestID> open;
    for (const auto& [id, request] : state_->requests) {
        if (!request.ended) open.push_back(id);
    }
    return open;
}

}  // namespace corvagate::platform

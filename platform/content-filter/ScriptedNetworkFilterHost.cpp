/*
 * Drives one provider through a start, scripted flows and a stop, and records what passes between
 * them. JSON lines become flow structures, the batch feed spreads these over threads, and the
 * single feed asks the provider for a verdict, sits out pauses and sends the follow-up report. One
 * mutex guards the provider pointer, the scripted answers and the records. It is released before
 * the factory, the provider or an apply completion is called, because these may call back into the
 * host and the mutex is not recursive. start has to come before feed and report, which otherwise
 * throw.
 */
#include "platform/content-filter/ScriptedNetworkFilterHost.hpp"

#include <algorithm>
#include <exception>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "foundation/Json.hpp"

namespace corvagate::platform {

namespace {

NetworkFilterFlowDirection decodeDirection(const JsonIn& in) {
    const std::string text = in.asString();
    if (text == "inbound") return NetworkFilterFlowDirection::inbound;
    if (text == "outbound") return NetworkFilterFlowDirection::outbound;
    if (text == "any") return NetworkFilterFlowDirection::any;
    throw JsonReadError(JsonErrorKind::invalidValue, in.path(), "unknown direction \"" + text + "\"");
}

std::optional<NetworkFilterHostEndpoint> decodeEndpoint(const std::optional<JsonIn>& in) {
    // A missing key and an explicit null both mean that the flow has no endpoint on that side.
    if (!in || in->isNull()) return std::nullopt;
    return NetworkFilterHostEndpoint{in->get<std::string>("hostname"), in->get<std::string>("port")};
}

// Fields not read here keep their defaults. Among them is pausable, which stays false, so feed
// does not wait on a pause verdict for a parsed flow but returns it as the final one.
NetworkFilterFlow decodeFlow(const JsonIn& in) {
    NetworkFilterFlow flow;
    flow.identifier = in.get<std::optional<Uuid>>("identifier").value_or(Uuid::random());
    flow.url = in.get<std::optional<std::string>>("url");
    // Without a direction the flow stays outbound, the default of the structure.
    if (const auto direction = in.optional("direction"); direction && !direction->isNull()) {
        flow.direction = decodeDirection(*direction);
    }
    flow.sourceAppAuditToken = in.get<std::optional<Bytes>>("sourceAppAuditToken");
    flow.sourceProcessAuditToken = in.get<std::optional<Bytes>>("sourceProcessAuditToken");
    if (const auto socket = in.optional("socket"); socket && !socket->isNull()) {
        NetworkFilterSocketFlow socketFlow;
        socketFlow.localEndpoint = decodeEndpoint(socket->optional("localEndpoint"));
        socketFlow.remoteEndpoint = decodeEndpoint(socket->optional("remoteEndpoint"));
        socketFlow.remoteHostname = socket->get<std::optional<std::string>>("remoteHostname");
        socketFlow.socketProtocol = socket->get<std::optional<int>>("protocol").value_or(0);
        flow.socketFlow = std::move(socketFlow);
    }
    return flow;
}

}  // namespace

std::vector<NetworkFilterFlow> parseNetworkFilterFlowLines(std::string_view text) {
    std::vector<NetworkFilterFlow> flows;
    std::size_t lineNumber = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        // The last line may lack a newline: the rest then becomes empty and ends the loop. A
        // newline at the very end adds no further line.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        ++lineNumber;
        if (line.find_first_not_of(" \t\r") == std::string_view::npos) continue;
        const std::string where = "line " + std::to_string(lineNumber);
        Json document;
        try {
            document = parseJson(line);
        } catch (const JsonReadError& error) {
            // The parser knows only this one line, so its path is replaced by the line's place in
            // the whole text.
            throw JsonReadError(error.kind(), where, error.message());
        }
        flows.push_back(decodeFlow(JsonIn(document, where)));
    }
    return flows;
}

ScriptedNetworkFilterHost::ScriptedNetworkFilterHost() = default;

ScriptedNetworkFilterHost::~ScriptedNetworkFilterHost() = default;

void ScriptedNetworkFilterHost::setFilterConfiguration(std::optional<NetworkFilterConfiguration> configuration) {
    // Each call makes a new object, so a reader that still holds the previous configuration keeps
    // it unchanged. No configuration becomes a null pointer.
    auto shared =
        configuration ? std::make_shared<const NetworkFilterConfiguration>(std::move(*configuration)) : nullptr;
    std::lock_guard lock(mutex_);
    configuration_ = std::move(shared);
}

void ScriptedNetworkFilterHost::setApplyResult(std::optional<NetworkFilterError> error) {
    std::lock_guard lock(mutex_);
    applyResult_ = std::move(error);
}

ScriptedNetworkFilterHost::StartOutcome ScriptedNetworkFilterHost::start(const NetworkFilterProviderFactory& factory,
                                                                         std::chrono::milliseconds wait) {
    {
        std::lock_guard lock(mutex_);
        if (provider_) {
            return {true,
                    NetworkFilterError{NetworkFilterError::Code::invalidState, "The provider was already started."}};
        }
    }
    auto provider = factory(*this);
    if (!provider) {
        return {true, NetworkFilterError{NetworkFilterError::Code::invalidState, "The factory made no provider."}};
    }
    // Shared with the completion, so that a provider that answers after the wait has run out still
    // writes to a live object and not to this call's stack.
    struct Pending {
        std::mutex mutex;
        std::condition_variable condition;
        std::optional<StartOutcome> outcome;
    };
    auto pending = std::make_shared<Pending>();
    NetworkFilterDataProvider& started = *provider;
    {
        std::lock_guard lock(mutex_);
        // Stored before startFilter runs, so that the provider can already be reached while it
        // starts. It stays stored when the start fails or times out, and a second start then gets
        // invalidState.
        provider_ = std::move(provider);
    }
    started.startFilter(callOnce(NetworkFilterStartCompletion([pending](std::optional<NetworkFilterError> error) {
        std::lock_guard lock(pending->mutex);
        pending->outcome = StartOutcome{true, std::move(error)};
        pending->condition.notify_all();
    })));
    // Locked only after startFilter has returned, since the completion may run inside that call
    // and takes the same mutex. The predicate finds an outcome that is already there and skips the
    // wait.
    std::unique_lock lock(pending->mutex);
    pending->condition.wait_for(lock, wait, [&] { return pending->outcome.has_value(); });
    return pending->outcome.value_or(StartOutcome{});
}

NetworkFilterNewFlowVerdict ScriptedNetworkFilterHost::feed(const NetworkFilterFlow& flow) {
    NetworkFilterDataProvider* target = provider();
    if (target == nullptr) throw std::logic_error("ScriptedNetworkFilterHost: no provider was started");
    NetworkFilterNewFlowVerdict verdict = target->handleNewFlow(flow);
    for (;;) {
        std::unique_lock lock(mutex_);
        // Pauses are recorded too: a flow paused twice and then allowed leaves three entries.
        verdicts_.emplace_back(flow, verdict);
        // Leaving the loop also releases the lock, which report below takes again.
        if (verdict.kind != NetworkFilterNewFlowVerdict::Kind::pause || !flow.pausable) break;
        // Uses up one resume per wait. A resume that came before the wait began, even during
        // handleNewFlow, is still in the list and ends the wait at once.
        const auto resumed = [&] {
            const auto found = std::find(resumed_.begin(), resumed_.end(), flow.identifier);
            if (found == resumed_.end()) return false;
            resumed_.erase(found);
            return true;
        };
        condition_.wait_for(lock, verdict.resumeAfter, resumed);
        lock.unlock();
        verdict = target->handleNewFlow(flow);
    }
    if (const auto followUp = newFlowReport(verdict)) report(*followUp);
    return verdict;
}

// Only notes the identifier; the thread waiting in feed hands the flow over again. All waiters are
// woken because they share one condition and each looks for its own flow.
void ScriptedNetworkFilterHost::resumeFlow(const Uuid& flowIdentifier) {
    std::lock_guard lock(mutex_);
    resumed_.push_back(flowIdentifier);
    ++resumeCount_;
    condition_.notify_all();
}

std::size_t ScriptedNetworkFilterHost::resumeCount() const {
    std::lock_guard lock(mutex_);
    return resumeCount_;
}

std::vector<NetworkFilterNewFlowVerdict> ScriptedNetworkFilterHost::feed(const std::vector<NetworkFilterFlow>& flows,
                                                                         std::size_t threadCount) {
    std::vector<std::optional<NetworkFilterNewFlowVerdict>> results(flows.size());
    std::mutex nextMutex;
    std::size_t next = 0;
    std::exception_ptr failure;
    auto work = [&] {
        for (;;) {
            std::size_t index = 0;
            {
                std::lock_guard lock(nextMutex);
                if (next == flows.size() || failure) return;
                index = next++;
            }
            try {
                // Needs no lock: each index is given out once, so no two threads write the same
                // slot.
                results[index] = feed(flows[index]);
            } catch (...) {
                std::lock_guard lock(nextMutex);
                // Stops the handing out of further flows, while those already taken run to their
                // end. If several fail, the last failure stored is the one rethrown.
                failure = std::current_exception();
            }
        }
    };
    std::vector<std::jthread> threads;
    // The calling thread works as well, so a count of 4 starts 3 threads, and 0 counts as 1.
    for (std::size_t i = 1; i < std::max<std::size_t>(threadCount, 1); ++i) threads.emplace_back(work);
    work();
    // Destroying the threads joins them, so failure and results can be read below without the
    // lock. Without a failure every slot is filled.
    threads.clear();
    if (failure) std::rethrow_exception(failure);
    std::vector<NetworkFilterNewFlowVerdict> verdicts;
    verdicts.reserve(results.size());
    for (auto& result : results) verdicts.push_back(*result);
    return verdicts;
}

std::vector<NetworkFilterNewFlowVerdict> ScriptedNetworkFilterHost::feedLines(std::string_view jsonLines,
                                                                              std::size_t threadCount) {
    // The whole text is parsed first, so a malformed line throws before any flow reaches the
    // provider.
    return feed(parseNetworkFilterFlowLines(jsonLines), threadCount);
}

std::vector<NetworkFilterNewFlowVerdict> ScriptedNetworkFilterHost::feedLinesFile(const std::filesystem::path& path,
                                                                                  std::size_t threadCount) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error("ScriptedNetworkFilterHost: cannot read " + path.string());
    std::ostringstream text;
    text << file.rdbuf();
    return feedLines(text.str(), threadCount);
}

void ScriptedNetworkFilterHost::report(const NetworkFilterReport& report) {
    NetworkFilterDataProvider* target = provider();
    if (target == nullptr) throw std::logic_error("ScriptedNetworkFilterHost: no provider was started");
    {
        std::lock_guard lock(mutex_);
        // Recorded before the provider sees it, so it is listed even if handle throws.
        reports_.push_back(report);
    }
    target->handle(report);
}

bool ScriptedNetworkFilterHost::stop(NetworkFilterStopReason reason) {
    NetworkFilterDataProvider* target = provider();
    if (target == nullptr) return false;
    // Shared, so that a completion that runs after this call has returned still finds the flag.
    // There is no wait: the result is what holds when stopFilter returns.
    auto called = std::make_shared<std::atomic<bool>>(false);
    target->stopFilter(reason, callOnce(NetworkFilterStopCompletion([called] { called->store(true); })));
    return called->load();
}

std::shared_ptr<const NetworkFilterConfiguration> ScriptedNetworkFilterHost::filterConfiguration() const {
    std::lock_guard lock(mutex_);
    return configuration_;
}

void ScriptedNetworkFilterHost::apply(const NetworkFilterSettings& settings, NetworkFilterApplyCompletion completion) {
    std::optional<NetworkFilterError> result;
    {
        std::lock_guard lock(mutex_);
        appliedSettings_.push_back(settings);
        // Copied, not moved, so the scripted result serves later calls too. The settings are
        // recorded even when that result is an error.
        result = applyResult_;
    }
    if (completion) completion(std::move(result));
}

NetworkFilterDataProvider* ScriptedNetworkFilterHost::provider() const {
    std::lock_guard lock(mutex_);
    // The pointer is used after the lock is gone; this works because start refuses to replace a
    // stored provider and stop does not release it.
    return provider_.get();
}

std::vector<NetworkFilterSettings> ScriptedNetworkFilterHost::appliedSettings() const {
    std::lock_guard lock(mutex_);
    return appliedSettings_;
}

std::vector<std::pair<NetworkFilterFlow, NetworkFilterNewFlowVerdict>> ScriptedNetworkFilterHost::verdicts() const {
    std::lock_guard lock(mutex_);
    return verdicts_;
}

std::vector<NetworkFilterReport> ScriptedNetworkFilterHost::reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
}

}  // namespace corvagate::platform

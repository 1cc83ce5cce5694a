/*
 * Keeps the set of keys whose prompts await an answer, and a flag for whether their owner still
 * lives. A caller admits a key and later finishes that same key, or it keeps its place in the set.
 * The two states have separate locks, so work run under the lifetime lock can call finish()
 * without deadlock.
 */
#include "flow-filter-extension/ObserveOnlyPrompts.hpp"

#include "core-models/FlowDestination.hpp"
#include "foundation/Base64.hpp"

namespace corvagate {

std::string ObserveOnlyPrompts::key(const FlowContext& context) {
    std::string process;
    if (const ProcessNode* node = context.matchedNode()) {
        process = "path:" + node->identity.executablePath.str();
    } else if (context.flow.sourceProcessAuditToken) {
        process = "token:" + base64Encode(*context.flow.sourceProcessAuditToken);
    }
    // The destination as the prompt's rule would name it.
    const Text* destination = FlowDestination::host(context);
    const std::string host = destination ? destination->str() : std::string();
    const std::uint16_t port = FlowDestination::port(context).value_or(0);
    // With neither node nor token the process part stays empty, so such flows to one host and port
    // share a key.
    return process + '\n' + host + '\n' + std::to_string(port);
}

ObserveOnlyPrompts::Admission ObserveOnlyPrompts::admit(const std::string& key) {
    std::lock_guard guard(mutex_);
    // Checked before the limit, so a repeat is a duplicate even when 64 are in flight.
    if (inFlight_.count(key) != 0) return Admission::duplicate;
    if (inFlight_.size() >= maximumInFlight) return Admission::tooMany;
    inFlight_.insert(key);
    return Admission::admitted;
}

void ObserveOnlyPrompts::finish(const std::string& key) {
    std::lock_guard guard(mutex_);
    inFlight_.erase(key);
}

std::size_t ObserveOnlyPrompts::inFlight() const {
    std::lock_guard guard(mutex_);
    return inFlight_.size();
}

bool ObserveOnlyPrompts::whileOwnerLives(const std::function<void()>& work) {
    // Held shared throughout the work: several answers may run at once, but work that called
    // ownerGone() would wait for itself.
    std::shared_lock lock(lifetime_);
    if (!ownerAlive_) return false;
    work();
    return true;
}

void ObserveOnlyPrompts::ownerGone() {
    std::unique_lock lock(lifetime_);
    ownerAlive_ = false;
}

}  // namespace corvagate

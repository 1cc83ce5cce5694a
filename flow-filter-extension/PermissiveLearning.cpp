/*
 * Decides which user a flow's process runs as, whether that user's flows may teach, and how many
 * rules the process may still learn. The static methods need no lock; admit() keeps its counts per
 * process key under one mutex.
 */
#include "flow-filter-extension/PermissiveLearning.hpp"

#include "platform/process/ProcessAuditToken.hpp"

namespace corvagate {

namespace {

std::optional<platform::ProcessAuditToken> tokenOf(const FlowContext& context) {
    if (context.flow.sourceProcessAuditToken) {
        // A flow token that does not decode falls through to the node's token instead of ending
        // the search.
        if (auto token = platform::ProcessAuditToken::fromBytes(*context.flow.sourceProcessAuditToken)) return token;
    }
    if (const ProcessNode* node = context.matchedNode()) {
        return platform::ProcessAuditToken::fromBytes(node->identity.auditToken);
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::uint32_t> PermissiveLearning::processUser(const FlowContext& context) {
    if (const auto token = tokenOf(context)) return token->effectiveUserID;
    if (const ProcessNode* node = context.matchedNode()) return node->identity.userID;
    return std::nullopt;
}

bool PermissiveLearning::teaches(std::optional<std::uint32_t> processUser, std::optional<uid_t> consoleUser) {
    if (!processUser) return false;
    return *processUser == 0 || (consoleUser && *processUser == *consoleUser);
}

std::string PermissiveLearning::processKey(const FlowContext& context) {
    if (const auto token = tokenOf(context)) {
        return "pid:" + std::to_string(token->pid) + "/" + std::to_string(token->pidVersion);
    }
    if (const ProcessNode* node = context.matchedNode()) return "path:" + node->identity.executablePath.str();
    // Flows with neither token nor node all get the empty key, which admit() would count as one
    // process.
    return {};
}

PermissiveLearning::Admission PermissiveLearning::admit(const std::string& process, platform::MonotonicTime now) {
    std::lock_guard guard(mutex_);
    const auto ended = [&](const Period& period) { return now - period.start >= options_.period; };
    auto found = periods_.find(process);
    if (found == periods_.end()) {
        if (periods_.size() >= options_.countedProcesses) {
            // Swept only when a new process finds the table full; processes already in it go on
            // being counted.
            std::erase_if(periods_, [&](const auto& entry) { return ended(entry.second); });
            if (periods_.size() >= options_.countedProcesses) return Admission::limited;
        }
        found = periods_.emplace(process, Period{now, 0}).first;
    } else if (ended(found->second)) {
        // Each period starts at a process's own call, so after one begun at 0 s, a call at exactly
        // 60 s opens the next.
        found->second = Period{now, 0};
    }
    Period& period = found->second;
    // With the limit at 100, calls 1 to 100 are admitted, the 101st returns limitReached and
    // raises the count to 101, and later ones are limited until the period ends.
    if (period.learned < options_.rulesPerProcess) {
        ++period.learned;
        return Admission::admitted;
    }
    // Counted on past the limit only once, so that the refusal is reported once a period.
    if (period.learned == options_.rulesPerProcess) {
        ++period.learned;
        return Admission::limitReached;
    }
    return Admission::limited;
}

}  // namespace corvagate

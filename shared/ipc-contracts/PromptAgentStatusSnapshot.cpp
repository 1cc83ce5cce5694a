/*
 * Converts the agent's status, with its active prompt and its queue of waiting prompts, to and
 * from JSON objects, and hashes each of the three types. The status coder hands the nested
 * snapshots on by type, so their key names are settled in their own encode and decode pairs.
 * Reading is more lenient than writing: some status keys may be missing and get a default, yet
 * encode writes them every time. A new field has to be added to the encode, decode and hash of its
 * type together.
 */
#include "ipc-contracts/PromptAgentStatusSnapshot.hpp"

#include "foundation/Hashing.hpp"

namespace corvagate {

Json JsonCoder<PromptAgentActivePromptSnapshot>::encode(const PromptAgentActivePromptSnapshot& value) {
    Json object = Json::object();
    object["promptID"] = toJson(value.promptID);
    object["host"] = toJson(value.host);
    // An absent port leaves the key out, which differs from port 0, a present value that is
    // written.
    putOptional(object, "port", value.port);
    object["queueCount"] = toJson(value.queueCount);
    object["processDisplayTitle"] = toJson(value.processDisplayTitle);
    object["previewText"] = toJson(value.previewText);
    return object;
}

PromptAgentActivePromptSnapshot JsonCoder<PromptAgentActivePromptSnapshot>::decode(const JsonIn& in) {
    PromptAgentActivePromptSnapshot value;
    value.promptID = in.get<Uuid>("promptID");
    value.host = in.get<Text>("host");
    // Read as an optional to match encode, which omits the key for a prompt without a port; a
    // plain get would reject such a prompt.
    value.port = in.get<std::optional<std::uint16_t>>("port");
    value.queueCount = in.get<std::int64_t>("queueCount");
    value.processDisplayTitle = in.get<Text>("processDisplayTitle");
    value.previewText = in.get<Text>("previewText");
    return value;
}

// Same keys as the active prompt except "queueCount", which belongs only to the prompt being
// shown. An object written here therefore cannot be read as an active prompt, since that decode
// requires the count.
Json JsonCoder<PromptAgentQueuedPromptSnapshot>::encode(const PromptAgentQueuedPromptSnapshot& value) {
    Json object = Json::object();
    object["promptID"] = toJson(value.promptID);
    object["host"] = toJson(value.host);
    putOptional(object, "port", value.port);
    object["processDisplayTitle"] = toJson(value.processDisplayTitle);
    object["previewText"] = toJson(value.previewText);
    return object;
}

PromptAgentQueuedPromptSnapshot JsonCoder<PromptAgentQueuedPromptSnapshot>::decode(const JsonIn& in) {
    PromptAgentQueuedPromptSnapshot value;
    value.promptID = in.get<Uuid>("promptID");
    value.host = in.get<Text>("host");
    value.port = in.get<std::optional<std::uint16_t>>("port");
    value.processDisplayTitle = in.get<Text>("processDisplayTitle");
    value.previewText = in.get<Text>("previewText");
    return value;
}

Json JsonCoder<PromptAgentStatusSnapshot>::encode(const PromptAgentStatusSnapshot& value) {
    Json object = Json::object();
    object["updatedAt"] = toJson(value.updatedAt);
    object["listenerReady"] = toJson(value.listenerReady);
    object["loopbackListenerReady"] = toJson(value.loopbackListenerReady);
    object["manifestPublished"] = toJson(value.manifestPublished);
    // These two times are absent until there is something to report, and their keys are then left
    // out; updatedAt above is written in every snapshot.
    putOptional(object, "lastPromptReceivedAt", value.lastPromptReceivedAt);
    putOptional(object, "lastPromptResolvedAt", value.lastPromptResolvedAt);
    object["statusText"] = toJson(value.statusText);
    object["promptWindowVisible"] = toJson(value.promptWindowVisible);
    object["activePromptCount"] = toJson(value.activePromptCount);
    putOptional(object, "activePrompt", value.activePrompt);
    // Written even when no prompt waits, so a reader can tell an empty queue from a document that
    // never mentioned one.
    object["queuedPrompts"] = toJson(value.queuedPrompts);
    return object;
}

PromptAgentStatusSnapshot JsonCoder<PromptAgentStatusSnapshot>::decode(const JsonIn& in) {
    PromptAgentStatusSnapshot value;
    value.updatedAt = in.get<Timestamp>("updatedAt");
    value.listenerReady = in.get<bool>("listenerReady");
    value.loopbackListenerReady = in.get<bool>("loopbackListenerReady");
    value.manifestPublished = in.get<bool>("manifestPublished");
    value.lastPromptReceivedAt = in.get<std::optional<Timestamp>>("lastPromptReceivedAt");
    value.lastPromptResolvedAt = in.get<std::optional<Timestamp>>("lastPromptResolvedAt");
    value.statusText = in.get<Text>("statusText");
    // Reading as an optional first and then falling back accepts a document without this key. The
    // same is done for the count and the queue below: a status holding none of the three reads as
    // not visible, 0 and empty, and encoding it again writes all three keys out.
    value.promptWindowVisible = in.get<std::optional<bool>>("promptWindowVisible").value_or(false);
    value.activePromptCount = in.get<std::optional<std::int64_t>>("activePromptCount").value_or(0);
    // Stays an optional with no fallback, because having no active prompt is a state of its own.
    value.activePrompt = in.get<std::optional<PromptAgentActivePromptSnapshot>>("activePrompt");
    value.queuedPrompts = in.get<std::optional<std::vector<PromptAgentQueuedPromptSnapshot>>>("queuedPrompts")
                              .value_or(std::vector<PromptAgentQueuedPromptSnapshot>{});
    return value;
}

}  // namespace corvagate

std::size_t std::hash<corvagate::PromptAgentActivePromptSnapshot>::operator()(
    const corvagate::PromptAgentActivePromptSnapshot& value) const {
    corvagate::Hasher hasher;
    hasher.combine(value.promptID);
    hasher.combine(value.host);
    hasher.combine(value.port);
    hasher.combine(value.queueCount);
    hasher.combine(value.processDisplayTitle);
    hasher.combine(value.previewText);
    return hasher.value();
}

std::size_t std::hash<corvagate::PromptAgentQueuedPromptSnapshot>::operator()(
    const corvagate::PromptAgentQueuedPromptSnapshot& value) const {
    corvagate::Hasher hasher;
    hasher.combine(value.promptID);
    hasher.combine(value.host);
    hasher.combine(value.port);
    hasher.combine(value.processDisplayTitle);
    hasher.combine(value.previewText);
    return hasher.value();
}

std::size_t std::hash<corvagate::PromptAgentStatusSnapshot>::operator()(
    const corvagate::PromptAgentStatusSnapshot& value) const {
    corvagate::Hasher hasher;
    // Times are fed in as a presence mark followed by the tick count. The mark keeps an absent
    // time apart from one at the epoch: the first contributes 0 alone, the second 1 and then 0.
    // The hasher is captured by reference so that each call adds to the one running value.
    const auto combineTime = [&hasher](const std::optional<corvagate::Timestamp>& time) {
        hasher.combineRaw(time ? 1 : 0);
        if (time) hasher.combineRaw(static_cast<std::size_t>(time->time_since_epoch().count()));
    };
    // A plain time converts to a filled optional here, so it contributes the mark 1 and its ticks.
    combineTime(value.updatedAt);
    hasher.combine(value.listenerReady);
    hasher.combine(value.loopbackListenerReady);
    hasher.combine(value.manifestPublished);
    combineTime(value.lastPromptReceivedAt);
    combineTime(value.lastPromptResolvedAt);
    hasher.combine(value.statusText);
    hasher.combine(value.promptWindowVisible);
    hasher.combine(value.activePromptCount);
    hasher.combine(value.activePrompt);
    hasher.combine(value.queuedPrompts);
    return hasher.value();
}

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "foundation/Dates.hpp"
#include "foundation/Fields.hpp"
#include "foundation/Json.hpp"
#include "foundation/Text.hpp"
#include "foundation/Uuid.hpp"

namespace corvagate {

// The prompt the agent shows.
struct PromptAgentActivePromptSnapshot {
    Uuid promptID{};
    Text host{};
    std::optional<std::uint16_t> port{};  // left out when absent
    std::int64_t queueCount = 0;
    Text processDisplayTitle{};
    Text previewText{};

    friend bool operator==(const PromptAgentActivePromptSnapshot&, const PromptAgentActivePromptSnapshot&) = default;

    static constexpr auto fields() {
        return std::tuple{
            field("promptID", &PromptAgentActivePromptSnapshot::promptID),
            field("host", &PromptAgentActivePromptSnapshot::host),
            field("port", &PromptAgentActivePromptSnapshot::port),
            field("queueCount", &PromptAgentActivePromptSnapshot::queueCount),
            field("processDisplayTitle", &PromptAgentActivePromptSnapshot::processDisplayTitle),
            field("previewText", &PromptAgentActivePromptSnapshot::previewText),
        };
    }
};

// A prompt waiting behind the active one.
struct PromptAgentQueuedPromptSnapshot {
    Uuid promptID{};
    Text host{};
    std::optional<std::uint16_t> port{};  // left out when absent
    Text processDisplayTitle{};
    Text previewText{};

    friend bool operator==(const PromptAgentQueuedPromptSnapshot&, const PromptAgentQueuedPromptSnapshot&) = default;

    static constexpr auto fields() {
        return std::tuple{
            field("promptID", &PromptAgentQueuedPromptSnapshot::promptID),
            field("host", &PromptAgentQueuedPromptSnapshot::host),
            field("port", &PromptAgentQueuedPromptSnapshot::port),
            field("processDisplayTitle", &PromptAgentQueuedPromptSnapshot::processDisplayTitle),
            field("previewText", &PromptAgentQueuedPromptSnapshot::previewText),
        };
    }
};

// The body of "PromptAgentStatus.json". Reading: `promptWindowVisible` false, `activePromptCount` 0
// and `queuedPrompts` empty when missing; the optional dates and the active prompt absent when
// missing; every other key required. Writing: every key but an absent optional.
struct PromptAgentStatusSnapshot {
    Timestamp updatedAt{};
    bool listenerReady = false;
    bool loopbackListenerReady = false;
    bool manifestPublished = false;
    std::optional<Timestamp> lastPromptReceivedAt{};
    std::optional<Timestamp> lastPromptResolvedAt{};
    Text statusText{};
    bool promptWindowVisible = false;
    std::int64_t activePromptCount = 0;
    std::optional<PromptAgentActivePromptSnapshot> activePrompt{};
    std::vector<PromptAgentQueuedPromptSnapshot> queuedPrompts{};

    friend bool operator==(const PromptAgentStatusSnapshot&, const PromptAgentStatusSnapshot&) = default;

    // Missing or null, the window flag, the count and the queue read as false, 0 and empty.
    static constexpr auto fields() {
        using S = PromptAgentStatusSnapshot;
        return std::tuple{
            field("updatedAt", &S::updatedAt),
            field("listenerReady", &S::listenerReady),
            field("loopbackListenerReady", &S::loopbackListenerReady),
            field("manifestPublished", &S::manifestPublished),
            field("lastPromptReceivedAt", &S::lastPromptReceivedAt),
            field("lastPromptResolvedAt", &S::lastPromptResolvedAt),
            field("statusText", &S::statusText),
            defaultedField("promptWindowVisible", &S::promptWindowVisible),
            defaultedField("activePromptCount", &S::activePromptCount),
            field("activePrompt", &S::activePrompt),
            defaultedField("queuedPrompts", &S::queuedPrompts),
        };
    }
};

// The status text of an agent whose loopback listener cannot be opened: one of two sentences, by
// whether its manifest is published, then why, in sentences of its own. The main application tells
// the failure, and its reason, from that text alone: the agent's log is not where it can read.
namespace PromptAgentListenerFailure {

inline constexpr std::string_view manifestPublishedStatus =
    "Prompt manifest published, but the loopback listener failed.";
inline constexpr std::string_view manifestMissingStatus = "Prompt bridge degraded: loopback listener failed.";

inline std::string statusText(bool manifestPublished, std::string_view reason) {
    std::string text(manifestPublished ? manifestPublishedStatus : manifestMissingStatus);
    if (!reason.empty()) text.append(" ").append(reason);
    return text;
}

// The reason a failed listener's status text gives, empty when it gives none; nothing for a text
// that tells of no failure.
inline std::optional<std::string> reason(std::string_view statusText) {
    for (const std::string_view failed : {manifestPublishedStatus, manifestMissingStatus}) {
        if (!statusText.starts_with(failed)) continue;
        std::string_view rest = statusText.substr(failed.size());
        if (rest.empty()) return std::string();
        if (rest.front() == ' ') return std::string(rest.substr(1));
    }
    return std::nullopt;
}

}  // namespace PromptAgentListenerFailure

}  // namespace corvagate

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "foundation/Dates.hpp"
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
};

// A prompt waiting behind the active one.
struct PromptAgentQueuedPromptSnapshot {
    Uuid promptID{};
    Text host{};
    std::optional<std::uint16_t> port{};  // left out when absent
    Text processDisplayTitle{};
    Text previewText{};

    friend bool operator==(const PromptAgentQueuedPromptSnapshot&, const PromptAgentQueuedPromptSnapshot&) = default;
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
};

template <>
struct JsonCoder<PromptAgentActivePromptSnapshot> {
    static Json encode(const PromptAgentActivePromptSnapshot& value);
    static PromptAgentActivePromptSnapshot decode(const JsonIn& in);
};

template <>
struct JsonCoder<PromptAgentQueuedPromptSnapshot> {
    static Json encode(const PromptAgentQueuedPromptSnapshot& value);
    static PromptAgentQueuedPromptSnapshot decode(const JsonIn& in);
};

template <>
struct JsonCoder<PromptAgentStatusSnapshot> {
    static Json encode(const PromptAgentStatusSnapshot& value);
    static PromptAgentStatusSnapshot decode(const JsonIn& in);
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::PromptAgentActivePromptSnapshot> {
    std::size_t operator()(const corvagate::PromptAgentActivePromptSnapshot& value) const;
};

template <>
struct std::hash<corvagate::PromptAgentQueuedPromptSnapshot> {
    std::size_t operator()(const corvagate::PromptAgentQueuedPromptSnapshot& value) const;
};

template <>
struct std::hash<corvagate::PromptAgentStatusSnapshot> {
    std::size_t operator()(const corvagate::PromptAgentStatusSnapshot& value) const;
};

#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <tuple>

#include "core-models/FlowContext.hpp"
#include "core-models/FlowDecision.hpp"
#include "core-models/UnknownTrafficMode.hpp"
#include "foundation/Dates.hpp"
#include "foundation/Fields.hpp"
#include "foundation/Json.hpp"
#include "foundation/RawValueEnum.hpp"
#include "foundation/Text.hpp"
#include "foundation/Uuid.hpp"

namespace corvagate {

// Whether the filter only watches or also enforces.
enum class FlowFilterMode {
    monitor,
    enforce,
};

template <>
struct RawValueCases<FlowFilterMode> {
    static constexpr std::array cases{
        RawValueCase<FlowFilterMode>{FlowFilterMode::monitor, "monitor"},
        RawValueCase<FlowFilterMode>{FlowFilterMode::enforce, "enforce"},
    };
};

// What an event records: a flow seen before its verdict, the verdict, or a report on the flow.
enum class FlowFilterEventKind {
    observed,
    decided,
    report,
};

template <>
struct RawValueCases<FlowFilterEventKind> {
    static constexpr std::array cases{
        RawValueCase<FlowFilterEventKind>{FlowFilterEventKind::observed, "observed"},
        RawValueCase<FlowFilterEventKind>{FlowFilterEventKind::decided, "decided"},
        RawValueCase<FlowFilterEventKind>{FlowFilterEventKind::report, "report"},
    };
};

// Where a verdict came from. The raw texts are snake_case; the main application also parses them
// out of the filter's log lines.
enum class FlowFilterDecisionSource {
    explicitRule,
    promptResolution,
    permissiveLearnedRule,
    bootstrapAllowlist,
    internalBypass,
    defaultAlertingPrompt,
    defaultPermissiveAllow,
    defaultBlockingDrop,
    promptFallback,
    unsupportedFallback,
};

template <>
struct RawValueCases<FlowFilterDecisionSource> {
    using S = FlowFilterDecisionSource;
    static constexpr std::array cases{
        RawValueCase<S>{S::explicitRule, "explicit_rule"},
        RawValueCase<S>{S::promptResolution, "prompt_resolution"},
        RawValueCase<S>{S::permissiveLearnedRule, "permissive_learned_rule"},
        RawValueCase<S>{S::bootstrapAllowlist, "bootstrap_allowlist"},
        RawValueCase<S>{S::internalBypass, "internal_bypass"},
        RawValueCase<S>{S::defaultAlertingPrompt, "default_alerting_prompt"},
        RawValueCase<S>{S::defaultPermissiveAllow, "default_permissive_allow"},
        RawValueCase<S>{S::defaultBlockingDrop, "default_blocking_drop"},
        RawValueCase<S>{S::promptFallback, "prompt_fallback"},
        RawValueCase<S>{S::unsupportedFallback, "unsupported_fallback"},
    };
};

// One observation or verdict of the filter. The six optionals are left out when absent; missing or
// null reads as absent, but an enumeration text that names no case fails the reading.
struct FlowFilterEvent {
    Uuid id{};
    Timestamp recordedAt{};
    FlowFilterMode mode = FlowFilterMode::monitor;
    std::optional<UnknownTrafficMode> unknownTrafficMode{};
    FlowFilterEventKind kind = FlowFilterEventKind::observed;
    Text summary{};
    FlowContext context{};
    std::optional<FlowDecision> decision{};
    std::optional<FlowFilterDecisionSource> decisionSource{};
    std::optional<Text> sourceAppIdentifier{};
    std::optional<Text> sourceAppVersion{};
    std::optional<Text> url{};

    friend bool operator==(const FlowFilterEvent&, const FlowFilterEvent&) = default;

    static constexpr auto fields() {
        return std::tuple{
            field("id", &FlowFilterEvent::id),
            field("recordedAt", &FlowFilterEvent::recordedAt),
            field("mode", &FlowFilterEvent::mode),
            field("unknownTrafficMode", &FlowFilterEvent::unknownTrafficMode),
            field("kind", &FlowFilterEvent::kind),
            field("summary", &FlowFilterEvent::summary),
            field("context", &FlowFilterEvent::context),
            field("decision", &FlowFilterEvent::decision),
            field("decisionSource", &FlowFilterEvent::decisionSource),
            field("sourceAppIdentifier", &FlowFilterEvent::sourceAppIdentifier),
            field("sourceAppVersion", &FlowFilterEvent::sourceAppVersion),
            field("url", &FlowFilterEvent::url),
        };
    }
};

}  // namespace corvagate

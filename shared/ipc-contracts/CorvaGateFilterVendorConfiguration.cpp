/*
 * Writes and reads the key-value dictionary that configures the filter. mergedConfiguration
 * settles each value first, taking the caller's or, for most of them, the one its own reader finds
 * in the previous dictionary, and then sets or removes the keys on a copy. The readers go through
 * lookup, mostly by way of decodedText, and turn whatever they cannot use into an absent value.
 * Because the merge falls back through these readers, an unusable old value is erased and not
 * carried along.
 */
#include "ipc-contracts/CorvaGateFilterVendorConfiguration.hpp"

#include <cmath>
#include <limits>

#include "foundation/Json.hpp"
#include "foundation/Text.hpp"

namespace corvagate {
namespace {

using Dictionary = CorvaGateFilterVendorConfiguration::Dictionary;

// The result points into the dictionary, so it is valid only while that dictionary lives and the
// entry stays in it. Null stands for no dictionary, an empty one or a missing key alike.
const PropertyListValue* lookup(const Dictionary& configuration, std::string_view key) {
    if (!configuration || configuration->empty()) return nullptr;
    const auto found = configuration->find(key);
    return found == configuration->end() ? nullptr : &found->second;
}

// An absent value means removal, so a key never lingers with outdated content; removing a key that
// is not there does nothing.
void setOrRemove(VendorConfiguration& configuration, std::string_view key, std::optional<PropertyListValue> value) {
    if (value) {
        configuration.insert_or_assign(std::string(key), std::move(*value));
    } else {
        configuration.erase(std::string(key));
    }
}

std::optional<std::uint16_t> portFrom(const PropertyListValue& value) {
    constexpr auto maximum = std::numeric_limits<std::uint16_t>::max();
    if (const std::int64_t* integer = value.integer()) {
        if (*integer < 0 || *integer > maximum) return std::nullopt;
        return static_cast<std::uint16_t>(*integer);
    }
    if (const double* real = value.real()) {
        // NaN would pass both range comparisons below, since each is false for it, and would then
        // reach the cast.
        if (!std::isfinite(*real)) return std::nullopt;
        const double truncated = std::trunc(*real);
        if (truncated < 0 || truncated > maximum) return std::nullopt;
        return static_cast<std::uint16_t>(truncated);
    }
    return std::nullopt;
}

}  // namespace

using Self = CorvaGateFilterVendorConfiguration;

VendorConfiguration Self::mergedConfiguration(const Dictionary& existing, const std::string& mode,
                                              const RuleSnapshotEnvelope& ruleSnapshot,
                                              std::optional<UnknownTrafficMode> unknownTrafficMode,
                                              const std::optional<std::string>& processGraphSnapshotJSON,
                                              const std::optional<std::string>& consoleUserHomeDirectoryPath,
                                              const std::optional<std::string>& promptAutomationResponseRawValue,
                                              const std::optional<FlowPromptAutomationFocus>& promptAutomationFocus,
                                              std::optional<bool> shadowPromptDropEnabled) {
    // Every fallback reads the previous dictionary as it was passed in.
    const auto trafficMode = unknownTrafficMode ? unknownTrafficMode : decodedUnknownTrafficMode(existing);
    // Tests whether a text was passed, not whether it is empty: an empty one replaces the previous
    // graph.
    const auto processGraph =
        processGraphSnapshotJSON ? processGraphSnapshotJSON : decodedProcessGraphSnapshotJSON(existing);
    const auto home =
        consoleUserHomeDirectoryPath ? consoleUserHomeDirectoryPath : decodedConsoleUserHomeDirectoryPath(existing);
    // The one optional argument without a fallback to the previous dictionary, so an answer lasts
    // only as long as each merge passes it again. A text of blanks alone becomes absent after
    // trimming.
    std::optional<std::string> automationResponse;
    if (promptAutomationResponseRawValue) {
        automationResponse = trimWhitespaceAndNewlines(*promptAutomationResponseRawValue);
        if (automationResponse->empty()) automationResponse.reset();
    }
    // Host and port are taken together. A new focus without a port does not inherit the old port,
    // which is then removed below.
    const auto focus = promptAutomationFocus ? promptAutomationFocus : decodedPromptAutomationFocus(existing);
    const auto shadow = shadowPromptDropEnabled ? shadowPromptDropEnabled : decodedShadowPromptDropEnabled(existing);

    // Starting from a copy keeps the keys that this code does not know.
    VendorConfiguration configuration = existing.value_or(VendorConfiguration{});
    setOrRemove(configuration, modeKey, PropertyListValue(mode));
    setOrRemove(configuration, ruleTransportKey, PropertyListValue(std::string(ruleTransportVersion)));
    // When encoding fails the key is removed, so the rules of an earlier snapshot do not stay
    // behind as if they were current.
    const auto encodedSnapshot = encodedRuleSnapshot(ruleSnapshot);
    setOrRemove(configuration, ruleSnapshotJSONKey,
                encodedSnapshot ? std::optional<PropertyListValue>(*encodedSnapshot) : std::nullopt);
    setOrRemove(configuration, unknownTrafficModeKey,
                trafficMode ? std::optional<PropertyListValue>(std::string(rawValue(*trafficMode))) : std::nullopt);
    // The marker and the graph text depend on the same optional, so they are set or removed
    // together.
    setOrRemove(
        configuration, processGraphTransportKey,
        processGraph ? std::optional<PropertyListValue>(std::string(processGraphTransportVersion)) : std::nullopt);
    setOrRemove(configuration, processGraphSnapshotJSONKey,
                processGraph ? std::optional<PropertyListValue>(*processGraph) : std::nullopt);
    // An empty path passed by the caller stops the fallback above and is dropped here, which makes
    // it the way to clear a stored home.
    setOrRemove(configuration, consoleUserHomeDirectoryPathKey,
                home && !home->empty() ? std::optional<PropertyListValue>(*home) : std::nullopt);
    setOrRemove(configuration, promptAutomationResponseKey,
                automationResponse ? std::optional<PropertyListValue>(*automationResponse) : std::nullopt);
    setOrRemove(configuration, promptAutomationHostKey,
                focus ? std::optional<PropertyListValue>(focus->host.str()) : std::nullopt);
    setOrRemove(configuration, promptAutomationPortKey,
                focus && focus->port ? std::optional<PropertyListValue>(std::int64_t{*focus->port}) : std::nullopt);
    // Stored as a boolean even if the previous dictionary held the number 1 or 0, since the reader
    // has already converted it.
    setOrRemove(configuration, shadowPromptDropEnabledKey,
                shadow ? std::optional<PropertyListValue>(*shadow) : std::nullopt);
    return configuration;
}

// Any standard exception from encoding becomes an absent result, which the merge turns into
// removing the key.
std::optional<std::string> Self::encodedRuleSnapshot(const RuleSnapshotEnvelope& snapshot) {
    try {
        return encodeJsonCompact(snapshot);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<RuleSnapshotEnvelope> Self::decodedRuleSnapshot(std::string_view json) {
    try {
        return decodeJson<RuleSnapshotEnvelope>(json);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<RuleSnapshotEnvelope> Self::decodedRuleSnapshot(const Dictionary& configuration) {
    const auto json = decodedText(configuration, ruleSnapshotJSONKey);
    if (!json) return std::nullopt;
    // The explicit view selects the overload that takes JSON text; json outlives the call, so the
    // view stays valid.
    return decodedRuleSnapshot(std::string_view(*json));
}

std::optional<UnknownTrafficMode> Self::decodedUnknownTrafficMode(const Dictionary& configuration) {
    const auto text = decodedText(configuration, unknownTrafficModeKey);
    if (!text) return std::nullopt;
    return fromRawValue<UnknownTrafficMode>(*text);
}

std::optional<std::string> Self::decodedProcessGraphSnapshotJSON(const Dictionary& configuration) {
    return decodedText(configuration, processGraphSnapshotJSONKey);
}

std::optional<std::string> Self::decodedConsoleUserHomeDirectoryPath(const Dictionary& configuration) {
    return decodedText(configuration, consoleUserHomeDirectoryPathKey);
}

std::optional<std::string> Self::decodedPromptAutomationResponseRawValue(const Dictionary& configuration) {
    return decodedText(configuration, promptAutomationResponseKey);
}

std::optional<bool> Self::decodedShadowPromptDropEnabled(const Dictionary& configuration) {
    const PropertyListValue* value = lookup(configuration, shadowPromptDropEnabledKey);
    if (!value) return std::nullopt;
    if (const bool* boolean = value->boolean()) return *boolean;
    if (const std::int64_t* integer = value->integer()) {
        // Other integers, such as 2, are not taken as true; they fall through to the absent
        // result.
        if (*integer == 0 || *integer == 1) return *integer == 1;
    }
    if (const double* real = value->real()) {
        if (*real == 0.0 || *real == 1.0) return *real == 1.0;
    }
    return std::nullopt;
}

std::optional<FlowPromptAutomationFocus> Self::decodedPromptAutomationFocus(const Dictionary& configuration) {
    const auto host = decodedText(configuration, promptAutomationHostKey);
    if (!host) return std::nullopt;
    const PropertyListValue* portValue = lookup(configuration, promptAutomationPortKey);
    // An unusable port does not discard the focus: make still receives the host, with no port.
    return FlowPromptAutomationFocus::make(host, portValue ? portFrom(*portValue) : std::nullopt);
}

std::optional<FlowPromptAutomationDirective> Self::decodedPromptAutomationDirective(const Dictionary& configuration) {
    const auto text = decodedText(configuration, promptAutomationResponseKey);
    if (!text) return std::nullopt;
    // The merge stores the answer with its letter case kept, so case is folded here, at reading.
    // Trimming is repeated because the dictionary may hold a text that did not come from the
    // merge.
    const auto preset = fromRawValue<FlowPromptAutomationPreset>(lowercased(trimWhitespaceAndNewlines(*text)));
    if (!preset) return std::nullopt;
    // The preset alone decides whether there is a directive; the focus inside it may be absent.
    return FlowPromptAutomationDirective{*preset, decodedPromptAutomationFocus(configuration)};
}

// Returns a copy, so the result does not depend on the dictionary's lifetime. A value of another
// kind has no text and reads like a missing key.
std::optional<std::string> Self::decodedText(const Dictionary& configuration, std::string_view key) {
    const PropertyListValue* value = lookup(configuration, key);
    if (!value || !value->text()) return std::nullopt;
    return *value->text();
}

}  // namespace corvagate

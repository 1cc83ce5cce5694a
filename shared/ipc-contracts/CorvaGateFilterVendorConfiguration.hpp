#pragma once

// The vocabulary of the content filter's vendor configuration: its keys, the format identifiers of
// the two snapshots it carries, the merge with which the main application writes it and one reader
// per value for the filter. Every reader is pure and reports nothing: a missing dictionary, a
// missing key, a value of another kind (see PropertyListValue) or a text that names no case all
// read as absent.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core-models/UnknownTrafficMode.hpp"
#include "ipc-contracts/FlowPromptAutomationDirective.hpp"
#include "ipc-contracts/FlowPromptAutomationFocus.hpp"
#include "ipc-contracts/PropertyListValue.hpp"
#include "ipc-contracts/RuleSnapshotEnvelope.hpp"

namespace corvagate {

struct CorvaGateFilterVendorConfiguration {
    CorvaGateFilterVendorConfiguration() = delete;

    using Dictionary = std::optional<VendorConfiguration>;

    static constexpr std::string_view modeKey = "mode";
    static constexpr std::string_view ruleTransportKey = "ruleTransport";
    static constexpr std::string_view ruleSnapshotJSONKey = "ruleSnapshotJSON";
    static constexpr std::string_view unknownTrafficModeKey = "unknownTrafficMode";
    static constexpr std::string_view processGraphTransportKey = "processGraphTransport";
    static constexpr std::string_view processGraphSnapshotJSONKey = "processGraphSnapshotJSON";
    static constexpr std::string_view consoleUserHomeDirectoryPathKey = "consoleUserHomeDirectoryPath";
    static constexpr std::string_view promptAutomationResponseKey = "promptAutomationResponse";
    static constexpr std::string_view promptAutomationHostKey = "promptAutomationHost";
    static constexpr std::string_view promptAutomationPortKey = "promptAutomationPort";
    static constexpr std::string_view shadowPromptDropEnabledKey = "shadowPromptDropEnabled";

    static constexpr std::string_view ruleTransportVersion = "rule_snapshot_json_v1";
    static constexpr std::string_view processGraphTransportVersion = "process_graph_snapshot_json_v1";

    // The previous dictionary (keys of its own carried over unchanged) with: "mode"; "ruleTransport"
    // always; "ruleSnapshotJSON" when the snapshot encodes. An absent traffic mode, process graph,
    // home directory, focus or shadow switch keeps the previous valid value; an absent or blank
    // automation answer removes it. A process graph text (even empty) comes with its format marker;
    // an empty home directory is removed; the answer is stored trimmed, its letter case kept; the
    // focus port is stored as an integer and removed with the focus or when the focus has none.
    static VendorConfiguration mergedConfiguration(
        const Dictionary& existing, const std::string& mode, const RuleSnapshotEnvelope& ruleSnapshot,
        std::optional<UnknownTrafficMode> unknownTrafficMode,
        const std::optional<std::string>& processGraphSnapshotJSON,
        const std::optional<std::string>& consoleUserHomeDirectoryPath,
        const std::optional<std::string>& promptAutomationResponseRawValue,
        const std::optional<FlowPromptAutomationFocus>& promptAutomationFocus,
        std::optional<bool> shadowPromptDropEnabled);

    // Compact JSON with ISO 8601 dates; nothing when the snapshot cannot be written.
    static std::optional<std::string> encodedRuleSnapshot(const RuleSnapshotEnvelope& snapshot);
    // Nothing for text that does not read as an envelope, for any reason.
    static std::optional<RuleSnapshotEnvelope> decodedRuleSnapshot(std::string_view json);
    // The text form applied to "ruleSnapshotJSON" when it holds text; "ruleTransport" is not consulted.
    static std::optional<RuleSnapshotEnvelope> decodedRuleSnapshot(const Dictionary& configuration);

    // The mode whose raw text equals the stored text exactly (nothing trimmed, letter case counts).
    static std::optional<UnknownTrafficMode> decodedUnknownTrafficMode(const Dictionary& configuration);
    // The stored texts, unchanged (an empty text is returned as such).
    static std::optional<std::string> decodedProcessGraphSnapshotJSON(const Dictionary& configuration);
    static std::optional<std::string> decodedConsoleUserHomeDirectoryPath(const Dictionary& configuration);
    static std::optional<std::string> decodedPromptAutomationResponseRawValue(const Dictionary& configuration);
    // A boolean; also an integer or real number of exactly 1 (true) or 0 (false). Never a text.
    static std::optional<bool> decodedShadowPromptDropEnabled(const Dictionary& configuration);
    // The host text normalised as the focus does (nothing without a usable host), with the port: an
    // integer from 0 to 65535; a real number truncated toward zero when that lands in 0 to 65535;
    // nothing for any other value, a text of digits or a boolean.
    static std::optional<FlowPromptAutomationFocus> decodedPromptAutomationFocus(const Dictionary& configuration);
    // The preset named by the answer, trimmed and lower-cased, with the focus of the same
    // dictionary; nothing without a valid preset.
    static std::optional<FlowPromptAutomationDirective> decodedPromptAutomationDirective(
        const Dictionary& configuration);

private:
    static std::optional<std::string> decodedText(const Dictionary& configuration, std::string_view key);
};

}  // namespace corvagate

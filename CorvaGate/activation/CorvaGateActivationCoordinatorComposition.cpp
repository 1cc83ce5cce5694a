// The configuration the content filter reads: its provider configuration and the vendor keys the
// main application supplies.

#include <unistd.h>

#include <string>
#include <utility>

#include "CorvaGate/activation/CorvaGateActivationCoordinator.hpp"
#include "ipc-contracts/CorvaGateFilterVendorConfiguration.hpp"
#include "ipc-contracts/FlowPromptAutomationFocus.hpp"
#include "platform/base/UserHomeDirectory.hpp"

namespace corvagate {

namespace {

using Vendor = CorvaGateFilterVendorConfiguration;

// "." and ".." resolved and no separator at the end, as a path is written into the configuration.
std::string standardizedPath(const std::string& path) {
    std::string standardized = std::filesystem::path(path).lexically_normal().string();
    while (standardized.size() > 1 && standardized.back() == '/') standardized.pop_back();
    return standardized;
}

}  // namespace

CorvaGateActivationCoordinator::CompositionInputs CorvaGateActivationCoordinator::compositionInputs() const {
    CG_DCHECK_ON(mainExecutor_);
    CompositionInputs inputs;
    inputs.flowFilterBundleIdentifier = flowFilterDescriptor().bundleIdentifier;
    inputs.modeWord = featureFlags_.stubExtensionsEnabled ? "stub" : "live";
    // The same home the application keeps every other file under, so that the filter reads the rules
    // and prompts the agent in the container in use.
    if (const auto home = platform::userHomeDirectory(processInformation_, fileSystem_, ::geteuid());
        home && !home->empty()) {
        inputs.runningUserHome = standardizedPath(home->string());
    }
    if (featureFlags_.automationPromptResponseRawValue)
        inputs.automationAnswer = featureFlags_.automationPromptResponseRawValue->str();
    inputs.automationFocus = FlowPromptAutomationFocus::fromEnvironment(processInformation_.environment());
    inputs.shadowPromptDropEnabled = featureFlags_.shadowPromptDropEnabled;
    inputs.now = clock_.now();
    return inputs;
}

platform::FilterProviderConfiguration CorvaGateActivationCoordinator::configuredFilterProviderConfiguration(
    std::optional<platform::FilterProviderConfiguration> stored,
    std::optional<UnknownTrafficMode> unknownTrafficMode) const {
    return configuredFilterProviderConfiguration(compositionInputs(), std::move(stored), unknownTrafficMode);
}

platform::FilterProviderConfiguration CorvaGateActivationCoordinator::configuredFilterProviderConfiguration(
    const CompositionInputs& inputs, std::optional<platform::FilterProviderConfiguration> stored,
    std::optional<UnknownTrafficMode> unknownTrafficMode) {
    platform::FilterProviderConfiguration configuration =
        stored ? std::move(*stored) : platform::FilterProviderConfiguration{};
    configuration.filterSockets = true;
    configuration.filterPackets = false;
    configuration.filterDataProviderBundleIdentifier = inputs.flowFilterBundleIdentifier;
    const std::optional<VendorConfiguration> existing = configuration.vendorConfiguration;
    const RuleSnapshotEnvelope ruleSnapshot =
        Vendor::decodedRuleSnapshot(existing).value_or(RuleSnapshotEnvelope{inputs.now, {}});
    configuration.vendorConfiguration =
        mergedFlowFilterVendorConfiguration(inputs, existing, ruleSnapshot, std::nullopt, unknownTrafficMode);
    return configuration;
}

VendorConfiguration CorvaGateActivationCoordinator::mergedFlowFilterVendorConfiguration(
    const std::optional<VendorConfiguration>& existing, const RuleSnapshotEnvelope& ruleSnapshot,
    const std::optional<std::string>& processGraphSnapshotJSON,
    std::optional<UnknownTrafficMode> unknownTrafficMode) const {
    return mergedFlowFilterVendorConfiguration(compositionInputs(), existing, ruleSnapshot, processGraphSnapshotJSON,
                                               unknownTrafficMode);
}

VendorConfiguration CorvaGateActivationCoordinator::mergedFlowFilterVendorConfiguration(
    const CompositionInputs& inputs, const std::optional<VendorConfiguration>& existing,
    const RuleSnapshotEnvelope& ruleSnapshot, const std::optional<std::string>& processGraphSnapshotJSON,
    std::optional<UnknownTrafficMode> unknownTrafficMode) {
    const UnknownTrafficMode mode = unknownTrafficMode ? *unknownTrafficMode : currentUnknownTrafficMode(existing);
    // The shared container's process graph is never read here: any program of the user can write
    // it, and root must not take process attribution from there.
    const std::optional<std::string> processGraph =
        processGraphSnapshotJSON ? processGraphSnapshotJSON : Vendor::decodedProcessGraphSnapshotJSON(existing);
    return Vendor::mergedConfiguration(existing, inputs.modeWord, ruleSnapshot, mode, processGraph,
                                       currentConsoleUserHomeDirectoryPath(inputs, existing), inputs.automationAnswer,
                                       inputs.automationFocus, inputs.shadowPromptDropEnabled);
}

std::optional<std::string> CorvaGateActivationCoordinator::currentConsoleUserHomeDirectoryPath(
    const std::optional<VendorConfiguration>& existing) const {
    return currentConsoleUserHomeDirectoryPath(compositionInputs(), existing);
}

std::optional<std::string> CorvaGateActivationCoordinator::currentConsoleUserHomeDirectoryPath(
    const CompositionInputs& inputs, const std::optional<VendorConfiguration>& existing) {
    // The running user's home wins over a stored one: the filter prompts the agent in the home it is
    // given, and a second user of the main application must not leave it prompting the first one's.
    if (inputs.runningUserHome) return inputs.runningUserHome;
    if (auto stored = Vendor::decodedConsoleUserHomeDirectoryPath(existing); stored && !stored->empty()) return stored;
    return std::nullopt;
}

UnknownTrafficMode CorvaGateActivationCoordinator::currentUnknownTrafficMode(
    const std::optional<VendorConfiguration>& configuration) {
    return Vendor::decodedUnknownTrafficMode(configuration).value_or(UnknownTrafficMode::alerting);
}

std::string CorvaGateActivationCoordinator::currentUnknownTrafficModeRawValue(
    const std::optional<VendorConfiguration>& configuration) {
    return std::string(rawValue(currentUnknownTrafficMode(configuration)));
}

VendorConfiguration CorvaGateActivationCoordinator::mergedUnknownTrafficModeVendorConfiguration(
    const std::optional<VendorConfiguration>& existing,
    const std::optional<std::string>& unknownTrafficModeRawValue) const {
    CG_DCHECK_ON(mainExecutor_);
    const CompositionInputs inputs = compositionInputs();
    const RuleSnapshotEnvelope ruleSnapshot =
        Vendor::decodedRuleSnapshot(existing).value_or(RuleSnapshotEnvelope{inputs.now, {}});
    std::optional<UnknownTrafficMode> mode;
    if (unknownTrafficModeRawValue) {
        // Exactly the raw text: no trimming, letter case counts.
        for (const UnknownTrafficMode candidate : allCases<UnknownTrafficMode>()) {
            if (rawValue(candidate) == *unknownTrafficModeRawValue) mode = candidate;
        }
    }
    return mergedFlowFilterVendorConfiguration(inputs, existing, ruleSnapshot, std::nullopt, mode);
}

}  // namespace corvagate

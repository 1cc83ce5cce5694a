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

platform::FilterProviderConfiguration CorvaGateActivationCoordinator::configuredFilterProviderConfiguration(
    std::optional<platform::FilterProviderConfiguration> stored,
    std::optional<UnknownTrafficMode> unknownTrafficMode) const {
    CG_DCHECK_ON(mainExecutor_);
    platform::FilterProviderConfiguration configuration =
        stored ? std::move(*stored) : platform::FilterProviderConfiguration{};
    configuration.filterSockets = true;
    configuration.filterPackets = false;
    configuration.filterDataProviderBundleIdentifier = flowFilterDescriptor().bundleIdentifier;
    const std::optional<VendorConfiguration> existing = configuration.vendorConfiguration;
    const RuleSnapshotEnvelope ruleSnapshot =
        Vendor::decodedRuleSnapshot(existing).value_or(RuleSnapshotEnvelope{clock_.now(), {}});
    configuration.vendorConfiguration =
        mergedFlowFilterVendorConfiguration(existing, ruleSnapshot, std::nullopt, unknownTrafficMode);
    return configuration;
}

VendorConfiguration CorvaGateActivationCoordinator::mergedFlowFilterVendorConfiguration(
    const std::optional<VendorConfiguration>& existing, const RuleSnapshotEnvelope& ruleSnapshot,
    const std::optional<std::string>& processGraphSnapshotJSON,
    std::optional<UnknownTrafficMode> unknownTrafficMode) const {
    CG_DCHECK_ON(mainExecutor_);
    const UnknownTrafficMode mode = unknownTrafficMode ? *unknownTrafficMode : currentUnknownTrafficMode(existing);
    // The shared container's process graph is never read here: any program of the user can write
    // it, and root must not take process attribution from there.
    const std::optional<std::string> processGraph =
        processGraphSnapshotJSON ? processGraphSnapshotJSON : Vendor::decodedProcessGraphSnapshotJSON(existing);
    const std::string modeWord = featureFlags_.stubExtensionsEnabled ? "stub" : "live";
    const std::optional<std::string> automationAnswer =
        featureFlags_.automationPromptResponseRawValue
            ? std::optional<std::string>(featureFlags_.automationPromptResponseRawValue->str())
            : std::nullopt;
    return Vendor::mergedConfiguration(existing, modeWord, ruleSnapshot, mode, processGraph,
                                       currentConsoleUserHomeDirectoryPath(existing), automationAnswer,
                                       FlowPromptAutomationFocus::fromEnvironment(processInformation_.environment()),
                                       featureFlags_.shadowPromptDropEnabled);
}

std::optional<std::string> CorvaGateActivationCoordinator::currentConsoleUserHomeDirectoryPath(
    const std::optional<VendorConfiguration>& existing) const {
    CG_DCHECK_ON(mainExecutor_);
    // The running user's home wins over a stored one: the filter prompts the agent in the home it is
    // given, and a second user of the main application must not leave it prompting the first one's.
    // The same home the application keeps every other file under, so that the filter reads the rules
    // and prompts the agent in the container in use.
    if (const auto home = platform::userHomeDirectory(processInformation_, fileSystem_, ::geteuid());
        home && !home->empty()) {
        return standardizedPath(home->string());
    }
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
    const RuleSnapshotEnvelope ruleSnapshot =
        Vendor::decodedRuleSnapshot(existing).value_or(RuleSnapshotEnvelope{clock_.now(), {}});
    std::optional<UnknownTrafficMode> mode;
    if (unknownTrafficModeRawValue) {
        // Exactly the raw text: no trimming, letter case counts.
        for (const UnknownTrafficMode candidate : allCases<UnknownTrafficMode>()) {
            if (rawValue(candidate) == *unknownTrafficModeRawValue) mode = candidate;
        }
    }
    return mergedFlowFilterVendorConfiguration(existing, ruleSnapshot, std::nullopt, mode);
}

}  // namespace corvagate

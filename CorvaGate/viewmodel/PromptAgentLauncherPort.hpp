#pragma once

// What the view model asks of the prompt agent launcher: to register the agent as a login item (or,
// in automation runs, start it), and to do so again when its listener manifest is missing. Main
// thread only; both may hold the thread while the agent starts.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ipc-contracts/CorvaGatePromptEndpointStore.hpp"
#include "platform/base/ProcessInformation.hpp"

namespace corvagate {

class PromptAgentLauncherPort {
public:
    // The agent's bundle and login-item identifier.
    static constexpr std::string_view helperBundleIdentifier = "com.tovrel.CorvaGate.Agent";
    // The running agent's single-instance lock, in the shared container's prompt bridge directory.
    static constexpr std::string_view agentLockFilename = CorvaGatePromptEndpointStore::agentLockFilename;

    virtual ~PromptAgentLauncherPort() = default;

    // What it did (registered, started, skipped or failed), or nothing when it did nothing.
    virtual std::optional<std::string> registerIfAppropriate() = 0;
    // Nothing while the agent's listener manifest loads; otherwise "Prompt endpoint missing.",
    // followed by " " and what registerIfAppropriate() said when it said anything.
    virtual std::optional<std::string> ensureRegisteredIfPromptEndpointMissing() = 0;
};

// Made with the process information and every other setting at its default.
using PromptAgentLauncherFactory =
    std::function<std::unique_ptr<PromptAgentLauncherPort>(const platform::ProcessInformation& processInfo)>;

}  // namespace corvagate

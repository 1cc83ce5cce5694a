#pragma once

// Gets the prompt agent running in the user's session. An ordinary start registers the agent
// embedded in this application's bundle as a login item and, while no live agent publishes its
// prompt endpoint, opens it at once. An end-to-end automation run that configures the agent through
// the environment removes the login item instead and starts the agent's program directly as a child
// that inherits the run's environment, so that exactly one agent, configured by the run, answers.
//
// Every operation runs on the main thread and returns its outcome as message text (sentences joined
// by one space), which is also logged under the category "ipc"; nothing is thrown. Nothing is
// remembered between calls. The main thread is held by the login-item service, by each wait for old
// agents to end (up to 2.0 s, in 0.05 s slices of the injectable main-loop wait) and by the wait for an
// open to complete (up to 10 s; the completion comes on a worker thread).

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc-contracts/CorvaGatePromptEndpointStore.hpp"
#include "ipc-contracts/CorvaGateSharedContainer.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/LogSink.hpp"
#include "platform/base/ProcessInformation.hpp"
#include "platform/system/ApplicationOpener.hpp"
#include "platform/system/LoginItemService.hpp"
#include "platform/system/ProcessLauncher.hpp"
#include "platform/system/RunningApplications.hpp"
#include "support-diagnostics/CorvaGateLogger.hpp"

namespace corvagate {

// The platform services the launcher uses; the defaults are the real ones.
struct CorvaGatePromptAgentLauncherCollaborators {
    platform::LoginItemService* loginItemService = &platform::XdgAutostartLoginItemService::shared();
    const platform::RunningApplications* runningApplications = &platform::ProcRunningApplications::shared();
    platform::ApplicationOpener* applicationOpener = &platform::SpawningApplicationOpener::shared();
    platform::ProcessLauncher* processLauncher = &platform::PosixSpawnProcessLauncher::shared();
    platform::Clock* clock = &platform::SystemClock::shared();
    // Runs the main thread's loop for one slice of a termination wait; nothing: sleeps on `clock`.
    std::function<void(platform::Duration slice)> runMainLoopFor{};
    // The running application's bundle; nothing: the one this program runs from.
    std::optional<std::filesystem::path> mainBundleURL{};
    // Nothing: the default log sink.
    std::shared_ptr<platform::LogSink> logSink{};
};

// The launcher's labelled initialiser arguments, each with its default; the login-item registration
// override throws an exception whose what() describes the failure.
struct CorvaGatePromptAgentLauncherArguments {
    // Only its environment is read, and only when `environment` is absent.
    const platform::ProcessInformation* processInfo = &platform::SystemProcessInformation::shared();
    std::optional<std::map<std::string, std::string>> environment{};
    // Handed to the prompt endpoint lookup, and used for nothing else.
    SharedContainerFileManager fileManager{};
    std::optional<std::filesystem::path> homeDirectoryURL{};
    std::function<void()> registerLoginItem{};
    std::function<std::optional<std::string>(const std::map<std::string, std::string>& helperEnvironment)>
        automationHelperLaunchOverride{};
    std::function<std::optional<std::string>()> currentSessionHelperLaunchOverride{};
    std::function<bool()> promptEndpointVisibleOverride{};
};

class CorvaGatePromptAgentLauncher {
public:
    using Environment = std::map<std::string, std::string>;
    // Throws an exception whose what() describes the failure.
    using RegisterLoginItem = std::function<void()>;
    using AutomationHelperLaunch = std::function<std::optional<std::string>(const Environment& helperEnvironment)>;
    using CurrentSessionHelperLaunch = std::function<std::optional<std::string>()>;
    using PromptEndpointVisible = std::function<bool()>;
    using Collaborators = CorvaGatePromptAgentLauncherCollaborators;
    using Arguments = CorvaGatePromptAgentLauncherArguments;

    static constexpr std::string_view helperBundleIdentifier = "com.tovrel.CorvaGate.Agent";
    static constexpr std::string_view helperExecutableName = "CorvaGateAgent";
    static constexpr std::string_view helperAutomationEnvironmentPrefix = "CORVAGATE_";
    static constexpr std::string_view helperSpecificAutomationPrefixes[] = {"CORVAGATE_AGENT_"};
    static constexpr std::string_view directLaunchAutomationKeys[] = {
        "CORVAGATE_AUTOMATION_RULE_HOST", "CORVAGATE_AUTOMATION_RULE_PORT", "CORVAGATE_AUTOMATION_RULE_PROFILE"};
    static constexpr std::string_view installedAppPathVariable = "CORVAGATE_E2E_INSTALLED_APP_PATH";
    // Where the running agent holds its single-instance lock, below the manifest's directory.
    static constexpr std::string_view agentLockDirectoryName = "CorvaGatePromptBridge";
    static constexpr std::string_view agentLockFilename = CorvaGatePromptEndpointStore::agentLockFilename;
    static constexpr platform::Duration terminationWait = std::chrono::milliseconds(2000);
    static constexpr platform::Duration terminationWaitSlice = std::chrono::milliseconds(50);
    static constexpr platform::Duration openWait = std::chrono::seconds(10);

    explicit CorvaGatePromptAgentLauncher(Arguments arguments = {}, Collaborators collaborators = {});

    // The start-up decision: register the login item, or in an automation run start the agent
    // directly or leave a visible endpoint alone.
    std::optional<std::string> registerIfAppropriate();
    // Nothing while the prompt endpoint is visible; otherwise "Prompt endpoint missing.", followed by
    // what registerIfAppropriate() says.
    std::optional<std::string> ensureRegisteredIfPromptEndpointMissing();

    // A usable listener manifest published by a live agent: one that holds its single-instance lock.
    // Where the lock file cannot be opened the manifest alone decides.
    bool promptEndpointVisible();
    // Some key of the helper environment is a direct-launch key or starts with an agent prefix.
    bool shouldLaunchAutomationHelperDirectly(const Environment& helperEnvironment) const;
    std::optional<std::string> launchAutomationHelper(const Environment& helperEnvironment);
    // Nothing while the prompt endpoint is visible. Otherwise ends the agent of this bundle that holds
    // this home's lock without publishing an endpoint (a reset removed its files, say), and starts a
    // new agent, whatever agents of other homes run; those are never ended.
    std::optional<std::string> launchCurrentSessionHelperIfNeeded();
    std::optional<std::string> terminateExistingAutomationHelpers(const std::filesystem::path& matching);
    // <host bundle>/Contents/Library/LoginItems/CorvaGateAgent.app, standardized.
    std::filesystem::path helperBundleURL();
    // The installed application named by the environment (automation builds only), else nothing.
    std::optional<std::filesystem::path> preferredAutomationHostAppBundleURL();
    // The entries of the environment whose key starts with "CORVAGATE_" and whose value is not empty.
    Environment automationHelperEnvironment() const;

private:
    // Logs the message at the level (none: not logged) and adds it to `messages`.
    void note(std::vector<std::string>& messages, std::string message, std::optional<platform::LogLevel> level) const;
    std::filesystem::path mainBundleURL() const;
    std::filesystem::path hostAppBundleURL();
    // Sends terminate, then force-terminate where refused; the identifiers of those accepted.
    static std::vector<std::string> terminateEach(
        const std::vector<std::shared_ptr<platform::RunningApplication>>& applications);
    // Waits up to 2.0 s, in slices, until every application reports terminated.
    void waitUntilTerminated(const std::vector<std::shared_ptr<platform::RunningApplication>>& applications);
    std::vector<std::shared_ptr<platform::RunningApplication>> runningHelpers(
        const std::filesystem::path& bundle) const;
    // The live agent of that bundle that holds the single-instance lock in this home's container
    // (the kernel's lock table names it; its handle stays with that very process); null for none.
    std::shared_ptr<platform::RunningApplication> agentHoldingLock(const std::filesystem::path& bundle) const;
    std::optional<std::string> openHelperInCurrentSession(const std::filesystem::path& bundle);
    // Whether a live agent holds the lock beside the manifest; nothing when that cannot be told.
    std::optional<bool> agentHoldsLock(const std::filesystem::path& manifestURL) const;

    Logger logger_;
    Environment environment_;
    SharedContainerFileManager fileManager_;
    std::optional<std::filesystem::path> homeDirectoryURL_;
    RegisterLoginItem registerLoginItemOverride_;
    AutomationHelperLaunch automationHelperLaunchOverride_;
    CurrentSessionHelperLaunch currentSessionHelperLaunchOverride_;
    PromptEndpointVisible promptEndpointVisibleOverride_;
    Collaborators collaborators_;
    // Automation variables that a build without automation ignores are logged once.
    bool loggedIgnoredInstalledAppPath_ = false;
    bool loggedIgnoredDirectLaunch_ = false;
};

}  // namespace corvagate

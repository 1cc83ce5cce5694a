/*
 * Gets a CorvaGateAgent helper running so that the prompt endpoint for this home is served.
 * registerIfAppropriate stays out of plain test runs, starts the embedded helper directly when
 * automation variables ask for it, and otherwise registers the login item and opens the helper in
 * the current session if the endpoint is still missing. ensureRegisteredIfPromptEndpointMissing
 * puts an endpoint check in front of that. Failures to register, launch or open are logged and
 * returned as text for the caller; no value means there was nothing to report.
 */
#include "CorvaGate/launcher/CorvaGatePromptAgentLauncher.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

#include "foundation/Text.hpp"
#include "ipc-contracts/CorvaGatePromptEndpointStore.hpp"
#include "platform/base/FileSystem.hpp"
#include "platform/base/Semaphore.hpp"
#include "platform/system/BundleInformation.hpp"

#ifndef CORVAGATE_AUTOMATION
#define CORVAGATE_AUTOMATION 0
#endif

namespace corvagate {

namespace {

namespace fs = std::filesystem;
using platform::LogLevel;

constexpr std::string_view bridgeVariable = "CORVAGATE_AUTOMATION_BRIDGE";
constexpr std::string_view testConfigurationVariable = "XCTestConfigurationFilePath";

// Absolute, dot components resolved, no trailing separator.
fs::path standardized(const fs::path& path) {
    std::error_code error;
    fs::path absolute = fs::absolute(path, error);
    if (error) absolute = path;
    fs::path normal = absolute.lexically_normal();
    // A trailing separator leaves an empty file name, and the parent path is then the same path
    // without it. The root has no file name either and must stay as it is.
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

fs::path agentBundleIn(const fs::path& hostBundle) {
    return hostBundle / "Contents" / "Library" / "LoginItems" / "CorvaGateAgent.app";
}

fs::path agentExecutableIn(const fs::path& agentBundle) {
    return agentBundle / "Contents" / "MacOS" / std::string(CorvaGatePromptAgentLauncher::helperExecutableName);
}

#if CORVAGATE_AUTOMATION
// The regular-file test is needed because directories usually carry the execute bit too. stat
// follows links, so a link to an executable passes.
bool isExecutableFile(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}
#endif

// The separator is added once there is text, so {"41", "42"} with ", " gives "41, 42", and empty
// parts at the front leave no separator behind.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string text;
    for (const auto& part : parts) {
        if (!text.empty()) text += separator;
        text += part;
    }
    return text;
}

// Keeps "nothing to report" apart from an empty text.
std::optional<std::string> joinedMessages(const std::vector<std::string>& messages) {
    if (messages.empty()) return std::nullopt;
    return joined(messages, " ");
}

#if CORVAGATE_AUTOMATION
std::string valueOrNil(const std::map<std::string, std::string>& environment, std::string_view key) {
    const auto found = environment.find(std::string(key));
    return found == environment.end() ? "<nil>" : found->second;
}
#endif

}  // namespace

// The logger takes its sink from collaborators before collaborators_ moves it away, so logger_ has
// to be initialised first. Without an explicit environment, processInfo is read and must not be
// null.
CorvaGatePromptAgentLauncher::CorvaGatePromptAgentLauncher(Arguments arguments, Collaborators collaborators)
    : logger_(CorvaGateLogger::logger(CorvaGateLogCategory::ipc, collaborators.logSink)),
      environment_(arguments.environment ? std::move(*arguments.environment) : arguments.processInfo->environment()),
      fileManager_(arguments.fileManager),
      homeDirectoryURL_(std::move(arguments.homeDirectoryURL)),
      registerLoginItemOverride_(std::move(arguments.registerLoginItem)),
      automationHelperLaunchOverride_(std::move(arguments.automationHelperLaunchOverride)),
      currentSessionHelperLaunchOverride_(std::move(arguments.currentSessionHelperLaunchOverride)),
      promptEndpointVisibleOverride_(std::move(arguments.promptEndpointVisibleOverride)),
      collaborators_(std::move(collaborators)) {
    // By default waiting just sleeps on the clock. The lambda keeps a plain pointer, so the clock
    // has to outlive this launcher.
    if (!collaborators_.runMainLoopFor) {
        platform::Clock* clock = collaborators_.clock;
        collaborators_.runMainLoopFor = [clock](platform::Duration slice) { clock->sleepFor(slice); };
    }
}

// Without a level the message goes to the caller only. Logging comes first because the text is
// moved into the list afterwards.
void CorvaGatePromptAgentLauncher::note(std::vector<std::string>& messages, std::string message,
                                        std::optional<LogLevel> level) const {
    if (level) logger_.log(*level, message);
    messages.push_back(std::move(message));
}

// --- Start-up decision ---

std::optional<std::string> CorvaGatePromptAgentLauncher::registerIfAppropriate() {
    // Only the exact value "1" turns the bridge on. With a test configuration present, any other
    // value, or none, ends the call here with nothing registered or launched.
    const auto bridge = environment_.find(std::string(bridgeVariable));
    const bool bridgeEnabled = bridge != environment_.end() && bridge->second == "1";
    if (environment_.contains(std::string(testConfigurationVariable)) && !bridgeEnabled) return std::nullopt;

    std::vector<std::string> messages;
    if (bridgeEnabled) {
        const Environment helperEnvironment = automationHelperEnvironment();
        if (shouldLaunchAutomationHelperDirectly(helperEnvironment)) {
#if CORVAGATE_AUTOMATION
            // A failure to unregister is noted but does not stop the direct launch that follows.
            try {
                collaborators_.loginItemService->unregisterLoginItem(helperBundleIdentifier);
                note(messages,
                     "Unregistered the managed CorvaGateAgent login item for automation so only the direct helper "
                     "instance remains active.",
                     LogLevel::defaultLevel);
            } catch (const std::exception& error) {
                note(messages,
                     std::string("Failed to unregister the managed CorvaGateAgent login item for automation: ") +
                         error.what(),
                     LogLevel::error);
            }
            note(messages,
                 "Skipped CorvaGateAgent login-item registration during automation and used the embedded helper "
                 "directly.",
                 std::nullopt);
            // Returning straight after this keeps the login item from being registered again
            // beside the directly launched helper.
            if (auto launched = launchAutomationHelper(helperEnvironment)) messages.push_back(std::move(*launched));
            return joinedMessages(messages);
#else
            // The flag limits the notice to one per launcher, however often recovery is tried.
            // Control then goes on to the endpoint check and the ordinary registration.
            if (!loggedIgnoredDirectLaunch_) {
                loggedIgnoredDirectLaunch_ = true;
                logger_.notice(
                    "Ignoring the automation variables that start CorvaGateAgent directly: this build of CorvaGate "
                    "has no automation support.");
            }
#endif
        }
        // Asked only with the bridge on. Without it the login item is registered even if an
        // endpoint is visible, and the check in launchCurrentSessionHelperIfNeeded decides whether
        // a helper is opened as well.
        if (promptEndpointVisible()) {
            return "Skipped CorvaGateAgent login-item registration because the prompt endpoint is already visible.";
        }
    }

    try {
        // The override stands in for the service inside the same try block, so what it throws is
        // reported in the same way.
        if (registerLoginItemOverride_) {
            registerLoginItemOverride_();
        } else {
            // The agent comes from the main bundle here; the installed-app path variable does not
            // affect registration.
            collaborators_.loginItemService->registerLoginItem(
                helperBundleIdentifier, agentExecutableIn(standardized(agentBundleIn(mainBundleURL()))));
        }
    } catch (const std::exception& error) {
        note(messages, std::string("Failed to register the CorvaGateAgent login item helper: ") + error.what(),
             LogLevel::error);
        // After a failed registration no helper is opened in the current session either.
        return joinedMessages(messages);
    }
    note(messages, "Registered the CorvaGateAgent login item helper.", LogLevel::defaultLevel);
    if (auto launched = launchCurrentSessionHelperIfNeeded()) messages.push_back(std::move(*launched));
    return joinedMessages(messages);
}

// No value means the endpoint was visible and nothing was done. When registerIfAppropriate stays
// silent, as in a plain test run, the caller still learns that the endpoint is missing.
std::optional<std::string> CorvaGatePromptAgentLauncher::ensureRegisteredIfPromptEndpointMissing() {
    if (promptEndpointVisible()) return std::nullopt;
    const auto registered = registerIfAppropriate();
    if (!registered) return "Prompt endpoint missing.";
    return "Prompt endpoint missing. " + *registered;
}

// One key that equals a listed name or starts with a listed prefix is enough; values are not
// looked at. An empty environment gives false.
bool CorvaGatePromptAgentLauncher::shouldLaunchAutomationHelperDirectly(const Environment& helperEnvironment) const {
    return std::any_of(helperEnvironment.begin(), helperEnvironment.end(), [](const auto& entry) {
        const std::string& key = entry.first;
        return std::find(std::begin(directLaunchAutomationKeys), std::end(directLaunchAutomationKeys), key) !=
                   std::end(directLaunchAutomationKeys) ||
               std::any_of(std::begin(helperSpecificAutomationPrefixes), std::end(helperSpecificAutomationPrefixes),
                           [&key](std::string_view prefix) { return key.starts_with(prefix); });
    });
}

// Variables with an empty value are dropped, so setting one to "" has the same effect as leaving
// it out, also for shouldLaunchAutomationHelperDirectly.
CorvaGatePromptAgentLauncher::Environment CorvaGatePromptAgentLauncher::automationHelperEnvironment() const {
    Environment helperEnvironment;
    for (const auto& [key, value] : environment_) {
        if (key.starts_with(helperAutomationEnvironmentPrefix) && !value.empty()) helperEnvironment.emplace(key, value);
    }
    return helperEnvironment;
}

// --- Locations ---

fs::path CorvaGatePromptAgentLauncher::mainBundleURL() const {
    return collaborators_.mainBundleURL ? *collaborators_.mainBundleURL : platform::runningMainBundleLocation();
}

// A missing or blank value means no preference. Blank is ruled out before the build is considered,
// so a build without automation support logs its notice only for a real path.
std::optional<fs::path> CorvaGatePromptAgentLauncher::preferredAutomationHostAppBundleURL() {
    const auto found = environment_.find(std::string(installedAppPathVariable));
    if (found == environment_.end()) return std::nullopt;
    const std::string path = trimWhitespaceAndNewlines(found->second);
    if (path.empty()) return std::nullopt;
#if CORVAGATE_AUTOMATION
    // Appending "" adds a trailing separator, which standardized takes off again, so the result
    // has the form that bundle comparisons expect.
    return standardized(fs::path(path) / "");
#else
    if (!loggedIgnoredInstalledAppPath_) {
        loggedIgnoredInstalledAppPath_ = true;
        logger_.notice("Ignoring CORVAGATE_E2E_INSTALLED_APP_PATH: this build of CorvaGate has no automation support.");
    }
    return std::nullopt;
#endif
}

fs::path CorvaGatePromptAgentLauncher::hostAppBundleURL() {
    if (auto preferred = preferredAutomationHostAppBundleURL()) return *preferred;
    return mainBundleURL();
}

// Standardized because agentHoldingLock compares this path as text with the standardized location
// of a running application.
fs::path CorvaGatePromptAgentLauncher::helperBundleURL() { return standardized(agentBundleIn(hostAppBundleURL())); }

// --- Direct automation launch ---

std::optional<std::string> CorvaGatePromptAgentLauncher::launchAutomationHelper(const Environment& helperEnvironment) {
#if CORVAGATE_AUTOMATION
    if (helperEnvironment.empty()) return std::nullopt;
    // The override comes before the file checks and before running helpers are ended, so with it
    // set neither happens.
    if (automationHelperLaunchOverride_) return automationHelperLaunchOverride_(helperEnvironment);

    std::vector<std::string> messages;
    const fs::path agentBundle = agentBundleIn(hostAppBundleURL());
    const fs::path executable = agentExecutableIn(agentBundle);
    std::error_code error;
    // With an error code, exists does not throw; a bundle that cannot be examined counts as
    // missing.
    if (!fs::exists(agentBundle, error)) {
        note(messages,
             "Unable to launch the embedded CorvaGateAgent helper for automation because " + agentBundle.string() +
                 " is missing.",
             LogLevel::error);
        return joinedMessages(messages);
    }
    // Bundle and executable are checked before running helpers are ended, so an incomplete bundle
    // does not cost a helper that still works.
    if (!isExecutableFile(executable)) {
        note(messages,
             "Unable to launch the embedded CorvaGateAgent helper for automation because " + executable.string() +
                 " is not executable.",
             LogLevel::error);
        return joinedMessages(messages);
    }
    // Has to come before the launch, or the new helper would be among those ended. The result is
    // logged only and does not appear in the returned text.
    if (auto terminated = terminateExistingAutomationHelpers(standardized(agentBundle))) logger_.notice(*terminated);

    // The child receives the whole environment, not just the automation variables, and
    // helperEnvironment wins where a key is in both.
    Environment childEnvironment = environment_;
    for (const auto& [key, value] : helperEnvironment) childEnvironment[key] = value;
    logger_.notice("Launching the embedded CorvaGateAgent helper for automation with response=" +
                   valueOrNil(helperEnvironment, "CORVAGATE_AGENT_AUTOMATION_RESPONSE") +
                   " host=" + valueOrNil(helperEnvironment, "CORVAGATE_AUTOMATION_RULE_HOST") +
                   " port=" + valueOrNil(helperEnvironment, "CORVAGATE_AUTOMATION_RULE_PORT") + ".");
    try {
        const pid_t pid = collaborators_.processLauncher->launch(
            {executable, {}, std::move(childEnvironment), agentBundle / "Contents"});
        note(messages,
             "Started the embedded CorvaGateAgent helper for automation directly from " + executable.string() +
                 " with PID " + std::to_string(pid) + ".",
             LogLevel::defaultLevel);
    } catch (const std::exception& launchError) {
        note(messages,
             "Failed to launch the embedded CorvaGateAgent helper for automation directly from " + executable.string() +
                 ": " + launchError.what(),
             LogLevel::error);
    }
    return joinedMessages(messages);
#else
    (void)helperEnvironment;
    return std::nullopt;
#endif
}

// --- Running agents ---

std::vector<std::shared_ptr<platform::RunningApplication>> CorvaGatePromptAgentLauncher::runningHelpers(
    const fs::path& bundle) const {
    auto applications = collaborators_.runningApplications->runningApplications(helperBundleIdentifier);
    // An application that reports no bundle location cannot be matched and is dropped. The caller
    // must pass bundle already standardized, since only the other side is standardized here.
    std::erase_if(applications, [&bundle](const auto& application) {
        const auto url = application->bundleURL();
        return !url || standardized(*url) != bundle;
    });
    return applications;
}

std::vector<std::string> CorvaGatePromptAgentLauncher::terminateEach(
    const std::vector<std::shared_ptr<platform::RunningApplication>>& applications) {
    std::vector<std::string> accepted;
    for (const auto& application : applications) {
        // Force is used only when the polite request is refused. Acceptance does not mean the
        // process has gone, which is why callers go on to waitUntilTerminated.
        if (application->terminate() || application->forceTerminate()) {
            accepted.push_back(std::to_string(application->processIdentifier()));
        }
    }
    return accepted;
}

// Polls until all have ended or the time is up, and returns at once for an empty list. A timeout
// is not reported, so a caller that needs to know must ask isTerminated itself.
void CorvaGatePromptAgentLauncher::waitUntilTerminated(
    const std::vector<std::shared_ptr<platform::RunningApplication>>& applications) {
    const platform::MonotonicTime deadline = collaborators_.clock->monotonicNow() + terminationWait;
    while (collaborators_.clock->monotonicNow() < deadline) {
        if (std::all_of(applications.begin(), applications.end(),
                        [](const auto& application) { return application->isTerminated(); })) {
            return;
        }
        // Waits in slices so that an early end is noticed before the deadline; the last slice may
        // run past it.
        collaborators_.runMainLoopFor(terminationWaitSlice);
    }
}

// The first list in the message holds the PIDs whose request was accepted, the second those still
// running after the wait. If 41 and 42 accept but 42 stays, 42 is in both.
std::optional<std::string> CorvaGatePromptAgentLauncher::terminateExistingAutomationHelpers(const fs::path& matching) {
    const auto candidates = runningHelpers(matching);
    if (candidates.empty()) return std::nullopt;
    const std::vector<std::string> recorded = terminateEach(candidates);
    waitUntilTerminated(candidates);
    std::vector<std::string> remaining;
    for (const auto& candidate : candidates) {
        if (!candidate->isTerminated()) remaining.push_back(std::to_string(candidate->processIdentifier()));
    }
    std::string message =
        "Terminated stale CorvaGateAgent automation helper instance(s) with PID " + joined(recorded, ", ") + ".";
    if (!remaining.empty()) message += " Some helper instance(s) remained running: " + joined(remaining, ", ") + ".";
    return message;
}

// --- Current-session launch ---

std::optional<std::string> CorvaGatePromptAgentLauncher::launchCurrentSessionHelperIfNeeded() {
    // Asked again after registration, so no helper is opened if the endpoint has become visible by
    // then.
    if (promptEndpointVisible()) return std::nullopt;
    if (currentSessionHelperLaunchOverride_) return currentSessionHelperLaunchOverride_();

    std::vector<std::string> messages;
    const fs::path agentBundle = helperBundleURL();
    std::error_code error;
    if (!fs::exists(agentBundle, error)) {
        note(messages,
             "Unable to launch the embedded CorvaGateAgent helper because " + agentBundle.string() + " is missing.",
             LogLevel::error);
        return joinedMessages(messages);
    }
    // Only an agent holding this home's lock keeps the one opened here from running (it would exit at
    // once): agents serving other homes, a developer's own while tests run among them, are left alone.
    if (auto holder = agentHoldingLock(agentBundle)) {
        const std::vector<std::shared_ptr<platform::RunningApplication>> stale{std::move(holder)};
        (void)terminateEach(stale);
        // The old agent needs time to exit and release the lock before the new one asks for it.
        // The helper is opened even if this wait runs out.
        waitUntilTerminated(stale);
    }
    return openHelperInCurrentSession(agentBundle);
}

// Returns an agent only if it holds the lock of this home, is still running and comes from the
// given bundle. A holder from another bundle gives null and is therefore not ended.
std::shared_ptr<platform::RunningApplication> CorvaGatePromptAgentLauncher::agentHoldingLock(
    const fs::path& bundle) const {
    const auto sessions = CorvaGatePromptEndpointStore::bridgeSessionsDirectoryURL(fileManager_, homeDirectoryURL_);
    if (!sessions) return nullptr;
    try {
        auto holder = collaborators_.runningApplications->applicationHoldingLock(helperBundleIdentifier,
                                                                                 *sessions / agentLockFilename);
        if (!holder || holder->isTerminated()) return nullptr;
        const auto url = holder->bundleURL();
        if (!url || standardized(*url) != bundle) return nullptr;
        return holder;
    } catch (const std::exception& error) {
        // An unreadable lock table finds nobody to end; the agent opened next exits if one holds it.
        logger_.error(std::string("Failed to find the CorvaGateAgent that holds this home's lock: ") + error.what());
        return nullptr;
    }
}

std::optional<std::string> CorvaGatePromptAgentLauncher::openHelperInCurrentSession(const fs::path& bundle) {
    // Shared with the completion, which may come on its worker after the wait has given up.
    struct OpenOutcome {
        explicit OpenOutcome(platform::Clock& clock) : signal(0, clock) {}
        // Guards the two flags and the error, which the waiting thread and the completion both
        // use.
        std::mutex mutex;
        bool completed = false;
        bool waitEnded = false;
        std::optional<std::string> error;
        platform::Semaphore signal;
    };
    // Shared ownership keeps the outcome alive for a completion that arrives after this function
    // has returned.
    auto outcome = std::make_shared<OpenOutcome>(*collaborators_.clock);
    // Taken before the open call, so time spent inside that call counts against the wait.
    const platform::MonotonicTime deadline = collaborators_.clock->monotonicNow() + openWait;
    // A new instance, whatever else of the bundle runs: agents of other homes do not serve this one,
    // and this home's was ended above (a second one of the same home ends itself on its lock).
    collaborators_.applicationOpener->openApplication(bundle,
                                                      {.activates = false, .createsNewApplicationInstance = true},
                                                      [outcome](std::optional<std::string> openError) {
                                                          {
                                                              const std::lock_guard lock(outcome->mutex);
                                                              // The first completion wins: a repeated one, or one
                                                              // that comes after the result was read, changes
                                                              // nothing.
                                                              if (outcome->waitEnded || outcome->completed) return;
                                                              outcome->completed = true;
                                                              outcome->error = std::move(openError);
                                                          }
                                                          // Signalled after the lock is released, so the woken
                                                          // thread does not run straight into a held mutex. A
                                                          // signal that comes before the wait is kept by the
                                                          // semaphore.
                                                          outcome->signal.signal();
                                                      });
    (void)outcome->signal.waitUntil(deadline);
    bool completed = false;
    std::optional<std::string> openError;
    {
        // The flag read under the lock decides, not the result of the wait: a completion that
        // slips in between the timeout and this lock still counts. Setting waitEnded in the same
        // step shuts out later ones.
        const std::lock_guard lock(outcome->mutex);
        outcome->waitEnded = true;
        completed = outcome->completed;
        openError = outcome->error;
    }
    std::vector<std::string> messages;
    if (!completed) {
        note(messages,
             "Timed out after 10 s waiting for the embedded CorvaGateAgent helper to start in the current session.",
             LogLevel::error);
    } else if (openError) {
        note(messages, "Failed to start the embedded CorvaGateAgent helper in the current session: " + *openError,
             LogLevel::error);
    } else {
        note(messages, "Started the embedded CorvaGateAgent helper in the current session.", LogLevel::defaultLevel);
    }
    return joinedMessages(messages);
}

// --- Prompt endpoint ---

std::optional<bool> CorvaGatePromptAgentLauncher::agentHoldsLock(const fs::path& manifestURL) const {
    const fs::path lock = manifestURL.parent_path() / agentLockDirectoryName / agentLockFilename;
    // O_NOFOLLOW refuses a symbolic link as the last component, and O_NONBLOCK keeps the open from
    // hanging on a pipe. The check below then admits regular files only.
    const platform::FileDescriptor file(::open(lock.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) return std::nullopt;
    struct stat info {};
    if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    // A shared lock is refused exactly while an agent holds its exclusive one.
    if (::flock(file.get(), LOCK_SH | LOCK_NB) == 0) {
        ::flock(file.get(), LOCK_UN);
        // Reached only after the probe's own lock was given back, so it does not stand in the way
        // of an agent asking for its exclusive one.
        return false;
    }
    // errno still belongs to the failed flock here; a call placed in between could overwrite it.
    // Other errors say nothing about an agent.
    if (errno == EWOULDBLOCK) return true;
    return std::nullopt;
}

bool CorvaGatePromptAgentLauncher::promptEndpointVisible() {
    if (promptEndpointVisibleOverride_) return promptEndpointVisibleOverride_();
    try {
        const auto published = CorvaGatePromptEndpointStore::loadPublished(fileManager_, homeDirectoryURL_);
        if (!published) return false;
        // Comparing with false matters: an empty optional does not equal false, so an endpoint
        // whose lock cannot be examined counts as visible. Writing !agentHoldsLock(...) would
        // treat it as missing.
        if (agentHoldsLock(published->manifestURL) == false) {
            logger_.notice(
                "The prompt endpoint manifest has no running CorvaGateAgent behind it; treating the endpoint "
                "as missing. path=" +
                published->manifestURL.string());
            return false;
        }
        return true;
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to inspect the CorvaGate prompt endpoint before attempting recovery: ") +
                      error.what());
        // An endpoint that cannot be read counts as missing, so callers go on to recovery rather
        // than rely on it.
        return false;
    }
}

}  // namespace corvagate

/*
 * Brings up one launch's prompt bridge, mirrors its state outwards and takes it down again.
 * start() cleans up leftovers, then publishSession() opens and locks a session directory and saves
 * the manifest, and only then does polling begin. Prompt changes in the coordinator go through
 * publishPromptPresentationState() into publishStatus(), which edits one record under statusLock_,
 * queues a file write and posts the text to the main executor. shutdown() sets shutDown_ under
 * bridgeWorkLock_, which bridge work also holds while it runs, and removes what this session
 * published. Queued callbacks hold the host weakly, so late ones find nothing to do.
 */
#include "CorvaGateAgent/CorvaGateAgentPromptServiceHost.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "CorvaGateAgent/AgentPromptDecisionPreset.hpp"
#include "CorvaGateAgent/MainExecutorCheck.hpp"
#include "core-models/FlowDestination.hpp"
#include "foundation/Json.hpp"
#include "ipc-contracts/CorvaGatePromptEndpointStore.hpp"
#include "ipc-contracts/CorvaGatePromptListenerRecord.hpp"
#include "storage/DocumentFile.hpp"
#include "storage/VerifiedDirectory.hpp"

namespace corvagate {

namespace {

std::string pathText(const std::optional<std::filesystem::path>& path) {
    return path ? path->string() : std::string("<nil>");
}

}  // namespace

// Hosts have to live in a shared_ptr, because the timer, the status writer and the observers all
// reach the host through weak_from_this(). The constructor is public so that make_shared can call
// it, and PrivateTag keeps other callers on this path.
std::shared_ptr<CorvaGateAgentPromptServiceHost> CorvaGateAgentPromptServiceHost::make(
    std::shared_ptr<AgentPromptCoordinator> coordinator, platform::Executor& mainExecutor,
    platform::Executor& bridgeQueue, const platform::ProcessInformation& processInformation,
    Collaborators collaborators) {
    return std::make_shared<CorvaGateAgentPromptServiceHost>(PrivateTag{}, std::move(coordinator), mainExecutor,
                                                             bridgeQueue, processInformation, std::move(collaborators));
}

// Members are initialised in their declaration order, and several read earlier ones: the stores
// need fileManager_ and homeDirectoryURL_, the three directory paths need sessionIdentifier_, and
// the command store needs sessionDirectoryURL_. Keep that order when adding fields. The file
// system, clock, UUID source and socket owner pointers are dereferenced here and must not be null;
// statusQueue and loopbackNetwork may be.
CorvaGateAgentPromptServiceHost::CorvaGateAgentPromptServiceHost(PrivateTag,
                                                                 std::shared_ptr<AgentPromptCoordinator> coordinator,
                                                                 platform::Executor& mainExecutor,
                                                                 platform::Executor& bridgeQueue,
                                                                 const platform::ProcessInformation& processInformation,
                                                                 Collaborators collaborators)
    : coordinator_(std::move(coordinator)),
      mainExecutor_(mainExecutor),
      bridgeQueue_(bridgeQueue),
      logger_(CorvaGateLogger::logger(CorvaGateLogCategory::agent, std::move(collaborators.logSink))),
      fileManager_(collaborators.fileManager),
      fileSystem_(*collaborators.fileManager.fileSystem),
      homeDirectoryURL_(std::move(collaborators.homeDirectoryURL)),
      clock_(*collaborators.clock),
      uuidSource_(*collaborators.uuidSource),
      agentUser_(collaborators.agentUser.value_or(::geteuid())),
      ruleSnapshotStore_(fileManager_, homeDirectoryURL_, clock_),
      promptAgentStatusStore_(CorvaGateSharedContainer::promptAgentStatusURL(fileManager_, homeDirectoryURL_),
                              fileSystem_),
      automationDirective_(FlowPromptAutomationDirective::fromEnvironment(processInformation.environment())),
      loopbackListenerDisabled_([&] {
          const auto& environment = processInformation.environment();
          const auto found = environment.find(std::string(disableLoopbackListenerVariable));
          // Only the exact value "1" disables the listener. An unset variable, "0" or "true"
          // leaves it enabled.
          return found != environment.end() && found->second == "1";
      }()),
      sessionIdentifier_(uuidSource_.next().string()),
      statusWriter_(collaborators.statusQueue ? *collaborators.statusQueue : bridgeQueue),
      loopbackNetwork_(collaborators.loopbackNetwork),
      loopbackPort_(collaborators.loopbackPort),
      socketOwner_(*collaborators.socketOwner),
      sessionDirectoryURL_(
          CorvaGatePromptEndpointStore::bridgeSessionDirectoryURL(sessionIdentifier_, fileManager_, homeDirectoryURL_)),
      requestDirectoryURL_(
          CorvaGatePromptEndpointStore::requestDirectoryURL(sessionIdentifier_, fileManager_, homeDirectoryURL_)),
      responseDirectoryURL_(
          CorvaGatePromptEndpointStore::responseDirectoryURL(sessionIdentifier_, fileManager_, homeDirectoryURL_)),
      promptAgentAutomationCommandStore_(
          sessionDirectoryURL_
              ? std::optional(*sessionDirectoryURL_ /
                              std::string(CorvaGateSharedContainer::promptAgentAutomationCommandFilename))
              : std::nullopt,
          fileSystem_) {
    // Gives currentStatus() a meaningful answer before start() has run.
    promptAgentStatus_ = initialStatus();
}

// After an explicit shutdown() this call returns at once. Otherwise the cleanup runs on whichever
// thread dropped the last reference, which can be the bridge queue when a poll held it.
CorvaGateAgentPromptServiceHost::~CorvaGateAgentPromptServiceHost() { shutdown(); }

PromptAgentStatusSnapshot CorvaGateAgentPromptServiceHost::initialStatus() const {
    PromptAgentStatusSnapshot status;
    status.updatedAt = clock_.now();
    status.statusText = Text(startingStatus);
    return status;
}

PromptAgentStatusSnapshot CorvaGateAgentPromptServiceHost::currentStatus() const {
    // The copy is made under the lock, so a caller on another thread sees no half-applied change.
    std::lock_guard guard(statusLock_);
    return promptAgentStatus_;
}

// ---- Start ----

void CorvaGateAgentPromptServiceHost::start() {
    AGENT_DCHECK_ON(mainExecutor_);
    // A host that was shut down before it was started stays down, and a second start() does not
    // subscribe or publish again.
    if (started_ || shutDown_) return;
    started_ = true;

    // The published values tell their observers after each change, so the job reads the new queue.
    const std::weak_ptr<CorvaGateAgentPromptServiceHost> weak = weak_from_this();
    // Posting instead of calling directly puts the job after the current change has finished. The
    // host owns the coordinator, so the callback holds the host weakly; a strong reference would
    // let the two keep each other alive.
    auto presentationChanged = [weak, &mainExecutor = mainExecutor_] {
        mainExecutor.async([weak] {
            if (auto host = weak.lock()) host->publishPromptPresentationState();
        });
    };
    activePromptObserver_ =
        coordinator_->activePrompts().subscribe([presentationChanged](const auto&) { presentationChanged(); });
    promptWindowVisibilityObserver_ =
        coordinator_->promptWindowVisible().subscribe([presentationChanged](const auto&) { presentationChanged(); });

    try {
        promptAgentAutomationCommandStore_.clear();
    } catch (const std::exception&) {
        // A leftover command that cannot be removed is never honoured anyway: it belongs to no prompt.
    }
    removeStaleTemporaries();
    // Runs before the session is published and polled, so that no rule answered through this
    // session can be among those removed.
    removeSessionScopeRules();
    if (automationDirective_) {
        std::string scopeText = "every prompt";
        if (automationDirective_->focus) {
            scopeText = "prompts for " + automationDirective_->focus->host.str();
            if (automationDirective_->focus->port)
                scopeText += " port " + std::to_string(*automationDirective_->focus->port);
        }
        logger_.notice("Automation answer " + std::string(rawValue(automationDirective_->preset)) + " from " +
                       std::string(FlowPromptAutomationDirective::responseVariable) + " is active: " + scopeText +
                       " will be answered without asking the user.");
    }

    // Replaces the whole record, including prompt fields filled earlier. The callback runs inside
    // publishStatus() with statusLock_ held; initialStatus() takes no lock, which is what makes
    // the call possible. A callback that called currentStatus() would lock the same mutex twice.
    publishStatus([this](PromptAgentStatusSnapshot& status) { status = initialStatus(); });

    bool manifestPublished = false;
    // publishSession() dereferences all three paths without a check, so one unresolved path is
    // enough to skip it.
    if (!requestDirectoryURL_ || !responseDirectoryURL_ || !sessionDirectoryURL_) {
        logger_.error("Failed to resolve the CorvaGate prompt bridge directories.");
    } else {
        // A failure here does not end start(): the status then reports the manifest as unavailable
        // and the loopback listener is still started. Directories and the lock taken before the
        // failure stay held until shutdown().
        try {
            publishSession();
            // Comes after publishSession() because the first poll is due immediately and works on
            // the directories opened there. A request written between the manifest's save and that
            // first poll simply waits in its file.
            startPolling();
            manifestPublished = true;
            logger_.notice(
                "Published prompt listener manifest at " +
                pathText(CorvaGatePromptEndpointStore::listenerEndpointURL(fileManager_, homeDirectoryURL_)) +
                " for file transport session " + sessionIdentifier_ + ". requests=" + requestDirectoryURL_->string() +
                " responses=" + responseDirectoryURL_->string());
        } catch (const std::exception& error) {
            logger_.error(std::string("Failed to publish prompt listener endpoint: ") + error.what());
        }
    }

    const bool listenerDisabled = loopbackListenerDisabled_;
    publishStatus([manifestPublished, listenerDisabled](PromptAgentStatusSnapshot& status) {
        status.listenerReady = manifestPublished;
        status.manifestPublished = manifestPublished;
        // A missing manifest takes precedence over a disabled listener. With the manifest
        // published, the disabled flag chooses between the two remaining texts.
        if (!manifestPublished) {
            status.statusText = Text(manifestUnavailableStatus);
        } else {
            status.statusText = Text(listenerDisabled ? manifestPublishedListenerDisabledStatus
                                                      : manifestPublishedListenerPendingStatus);
        }
    });
    // The record was reset above, so the prompts already waiting in the coordinator are written
    // back without waiting for the next change.
    publishPromptPresentationState();
    startLoopbackListener();
}

// Works from the outside in: parent directory, session directory, lock, pruning, request and
// response directories, and the manifest last. A client that finds the manifest therefore finds
// directories that already exist. Each failure throws before the manifest is saved.
void CorvaGateAgentPromptServiceHost::publishSession() {
    using Store = CorvaGatePromptEndpointStore;
    constexpr mode_t directoryMode = Store::bridgeDirectoryPermissions;
    DirectoryFailure failure;
    uid_t trustedOwner = 0;
    // Besides opening the parent, this call fills trustedOwner, which the open of the session
    // directory below takes as its input. The two calls have to stay in this order.
    sessionsDirectory_ = openVerifiedDirectory(
        fileSystem_,
        CorvaGateSharedContainer::locationOf(sessionDirectoryURL_->parent_path(), fileManager_, homeDirectoryURL_),
        true, failure, directoryMode, &trustedOwner);
    if (failure) throw std::runtime_error(failure.description());
    sessionDirectory_ = openVerifiedSubdirectory(fileSystem_, sessionsDirectory_, sessionIdentifier_, trustedOwner,
                                                 true, failure, directoryMode);
    if (failure) throw std::runtime_error(failure.description());
    std::error_code error;
    // Kept in a member so that it lasts as long as the session. Without it, another launch of the
    // same user could lock this directory in its own pruning pass and delete it as a leftover.
    sessionDirectoryLock_ = platform::FileLock::tryLockDescriptor(sessionDirectory_.descriptor(), error);
    if (error) throw std::system_error(error, "Cannot lock " + sessionDirectoryURL_->string());
    pruneStaleSessions();

    requestDirectory_ =
        fileSystem_.openDirectoryAt(sessionDirectory_, Store::requestDirectoryName, true, directoryMode, error);
    if (error) throw std::system_error(error, "Cannot open " + requestDirectoryURL_->string());
    responseDirectory_ =
        fileSystem_.openDirectoryAt(sessionDirectory_, Store::responseDirectoryName, true, directoryMode, error);
    if (error) throw std::system_error(error, "Cannot open " + responseDirectoryURL_->string());
    Store::ensureAccessibleDirectory(*sessionDirectoryURL_, fileManager_);
    Store::ensureAccessibleDirectory(*requestDirectoryURL_, fileManager_);
    Store::ensureAccessibleDirectory(*responseDirectoryURL_, fileManager_);

    const auto record = CorvaGatePromptListenerRecord::fileRequestResponseRecord(
        Text(requestDirectoryURL_->string()), Text(responseDirectoryURL_->string()), Text(sessionIdentifier_));
    // Saving the manifest is what makes the session visible to clients, so nothing that can still
    // fail follows it here.
    Store::save(record, fileManager_, homeDirectoryURL_);
}

// Leftovers of earlier launches of this user that ended without shutting down: a live agent keeps
// its session directory locked, so a directory that can be locked belongs to no one. The lock is
// held until the directory is gone, and the removal goes through the directory it was taken on: an
// agent that starts in it meanwhile finds it locked, and a directory put at its name stays.
void CorvaGateAgentPromptServiceHost::pruneStaleSessions() {
    std::error_code error;
    const auto entries = fileSystem_.listDirectoryAt(sessionsDirectory_, error);
    // Pruning is optional housekeeping: if the parent cannot be listed, the leftovers stay and the
    // session is still published.
    if (error) return;
    for (const auto& entry : entries) {
        if (entry.kind != platform::FileKind::directory || entry.name == sessionIdentifier_) continue;
        const platform::Directory candidate =
            fileSystem_.openDirectoryAt(sessionsDirectory_, entry.name, false, 0, error);
        // An entry that vanished or cannot be opened is skipped, as is a directory owned by
        // another user, even if nobody has it locked.
        if (error || candidate.owner() != agentUser_) continue;
        // Despite its name the variable matters: it holds the lock to the end of this loop pass,
        // past the removal below.
        const auto unused = platform::FileLock::tryLockDescriptor(candidate.descriptor(), error);
        if (!unused) continue;
        const std::filesystem::path stale = sessionDirectoryURL_->parent_path() / entry.name;
        if (const std::error_code removal = fileSystem_.removeTreeAt(sessionsDirectory_, entry.name, candidate)) {
            logger_.error("Failed to remove the stale prompt bridge session " + stale.string() + ": " +
                          removal.message());
        } else {
            logger_.notice("Removed the stale prompt bridge session " + entry.name + ".");
        }
    }
}

// Rules answered "for this session" end with the login session that made them; the agent starts
// with the session, so whatever such rules are still stored belong to an earlier one.
void CorvaGateAgentPromptServiceHost::removeSessionScopeRules() {
    // A failure is logged and start() goes on, so unreadable rules do not keep the bridge from
    // starting.
    try {
        removePromptSessionRules(ruleSnapshotStore_, clock_.now());
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to remove the session rules of an earlier login session: ") + error.what());
    }
}

// A writer killed in the middle of an atomic replace leaves its hidden temporary behind, and no
// later write ever looks at it again.
void CorvaGateAgentPromptServiceHost::removeStaleTemporaries() {
    for (const DocumentFile* file : {&ruleSnapshotStore_.file(), &promptAgentStatusStore_.file()}) {
        // The try block is inside the loop so that a failure on the rule file does not skip the
        // status file.
        try {
            file->removeStaleTemporaries();
        } catch (const std::exception& error) {
            logger_.error(std::string("Failed to remove stale temporary files: ") + error.what());
        }
    }
}

// ---- Status ----

void CorvaGateAgentPromptServiceHost::publishStatus(const StatusChange& change) {
    std::string text;
    std::uint64_t sequence = 0;
    {
        std::lock_guard guard(statusLock_);
        change(promptAgentStatus_);
        promptAgentStatus_.updatedAt = clock_.now();
        text = promptAgentStatus_.statusText.str();
        sequence = ++statusSequence_;
    }
    // Carries no snapshot. writeStatusFile() reads the record when it runs, so several publishes
    // folded into one write still store the latest state.
    statusWriter_.submit([weak = weak_from_this()] {
        if (auto host = weak.lock()) host->writeStatusFile();
    });
    // Two threads publishing at once may post in the other order than they changed the status: the
    // text of an earlier change that arrives after a later one is dropped.
    mainExecutor_.async([coordinator = coordinator_, shown = shownStatusSequence_, sequence, text = std::move(text)] {
        // Numbers start at 1 and the shown value at 0. If changes 5 and 6 arrive as 6 then 5, the
        // first sets the shown value to 6 and the second is dropped because 5 is less than 6.
        if (sequence < *shown) return;
        *shown = sequence;
        coordinator->updateListenerStatus(text);
    });
}

void CorvaGateAgentPromptServiceHost::writeStatusFile() {
    std::lock_guard guard(statusFileLock_);
    // Checked with statusFileLock_ held. shutdown() sets the flag before it takes the same lock to
    // clear the file, so a write either finishes before the clearing or sees the flag and leaves
    // the file absent.
    if (shutDown_) return;
    // Copying first means statusLock_ is not held during the save, so threads that publish do not
    // wait for the disk.
    const PromptAgentStatusSnapshot copy = currentStatus();
    try {
        promptAgentStatusStore_.save(copy);
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to persist the prompt-agent status snapshot: ") + error.what());
    }
}

void CorvaGateAgentPromptServiceHost::recordPromptReceived() {
    const Timestamp now = clock_.now();
    publishStatus([now](PromptAgentStatusSnapshot& status) { status.lastPromptReceivedAt = now; });
}

void CorvaGateAgentPromptServiceHost::recordPromptResolved() {
    const Timestamp now = clock_.now();
    publishStatus([now](PromptAgentStatusSnapshot& status) { status.lastPromptResolvedAt = now; });
}

// Builds all values from the coordinator before taking statusLock_. The first session is the
// active prompt and also stays in the queued list: three waiting prompts give a count of 3, three
// queued entries and an active prompt equal to the first of them.
void CorvaGateAgentPromptServiceHost::publishPromptPresentationState() {
    AGENT_DCHECK_ON(mainExecutor_);
    const auto& sessions = coordinator_->activePrompts().value();
    std::optional<PromptAgentActivePromptSnapshot> activePrompt;
    if (!sessions.empty()) activePrompt = makeActivePromptSnapshot(sessions.front());
    std::vector<PromptAgentQueuedPromptSnapshot> queued;
    queued.reserve(sessions.size());
    for (const auto& session : sessions) queued.push_back(makeQueuedPromptSnapshot(session));
    const auto count = static_cast<std::int64_t>(sessions.size());
    const bool visible = coordinator_->promptWindowVisible().value();
    publishStatus([&](PromptAgentStatusSnapshot& status) {
        status.promptWindowVisible = visible;
        status.activePromptCount = count;
        // Moving out of the captured locals works because publishStatus() calls the change exactly
        // once, before the locals go out of scope.
        status.activePrompt = std::move(activePrompt);
        status.queuedPrompts = std::move(queued);
    });
}

// Derives its fields from the queued form, so the same prompt reads alike in both places.
// queueCount includes the active prompt itself, so a single waiting prompt gives 1, not 0. It
// reads the coordinator and so belongs on the main executor.
PromptAgentActivePromptSnapshot CorvaGateAgentPromptServiceHost::makeActivePromptSnapshot(
    const AgentPromptSession& session) const {
    const PromptAgentQueuedPromptSnapshot entry = makeQueuedPromptSnapshot(session);
    PromptAgentActivePromptSnapshot active;
    active.promptID = entry.promptID;
    active.host = entry.host;
    active.port = entry.port;
    active.queueCount = static_cast<std::int64_t>(coordinator_->activePrompts().value().size());
    active.processDisplayTitle = entry.processDisplayTitle;
    active.previewText = entry.previewText;
    return active;
}

PromptAgentQueuedPromptSnapshot CorvaGateAgentPromptServiceHost::makeQueuedPromptSnapshot(
    const AgentPromptSession& session) {
    const FlowContext& context = session.request.context;
    PromptAgentQueuedPromptSnapshot entry;
    entry.promptID = session.request.id;
    const Text* host = FlowDestination::host(context);
    entry.host = host ? *host : Text("unknown-host");
    entry.port = FlowDestination::port(context);

    // The fallback is set first and replaced only by something non-empty: the bundle identifier if
    // there is one, otherwise the file name of the executable. "/usr/bin/curl" gives "curl", while
    // an empty path has no file name and keeps "Unknown Process".
    entry.processDisplayTitle = Text("Unknown Process");
    if (const ProcessNode* node = context.matchedNode()) {
        const auto& identity = node->identity;
        const std::string executableName = std::filesystem::path(identity.executablePath.str()).filename().string();
        if (identity.bundleID && !identity.bundleID->empty()) {
            entry.processDisplayTitle = *identity.bundleID;
        } else if (!executableName.empty()) {
            entry.processDisplayTitle = Text(executableName);
        }
    }

    // With a suggested rule the preview joins its action, scope and name with spaces. Without one,
    // the answer would leave no rule to describe, so the preview names the action of the selected
    // preset.
    if (const auto rule = session.suggestedRule()) {
        entry.previewText = Text(std::string(rawValue(rule->action)) + " " + std::string(rawValue(rule->scope)) + " " +
                                 rule->name.str());
    } else {
        entry.previewText = Text("Temporary " + std::string(rawValue(action(session.selectedPreset))) + " decision");
    }
    return entry;
}

// ---- Polling and shutdown ----

void CorvaGateAgentPromptServiceHost::startPolling() {
    // The callback's strong reference lasts through runBridgeWork(), so the host cannot be
    // destroyed while that function still holds bridgeWorkLock_. Between ticks the timer does not
    // keep the host alive.
    pollTimer_ = bridgeQueue_.scheduleRepeating(platform::Duration::zero(), pollInterval, [weak = weak_from_this()] {
        if (auto host = weak.lock()) {
            host->runBridgeWork([&] { host->processPendingRequests(); });
        }
    });
}

void CorvaGateAgentPromptServiceHost::stopPolling() { pollTimer_.cancel(); }

// The manifest sits at one path shared by successive launches, so it is read and its session
// identifier compared before removal. A missing manifest, one without an identifier or one that
// cannot be decoded is left as it is.
void CorvaGateAgentPromptServiceHost::removeOwnManifest() {
    const auto manifestURL = CorvaGatePromptEndpointStore::listenerEndpointURL(fileManager_, homeDirectoryURL_);
    if (!manifestURL) return;
    DocumentOptions options;
    options.description = "the listener manifest";
    options.sizeCap = platform::manifestSizeCap;
    const DocumentFile manifest(
        CorvaGateSharedContainer::locationOf(manifestURL->parent_path(), fileManager_, homeDirectoryURL_),
        manifestURL->filename().string(), fileSystem_, clock_, options);
    try {
        const auto text = manifest.readText();
        if (!text) return;
        const auto record = decodeJson<CorvaGatePromptListenerRecord>(*text);
        // A later launch that overwrote the manifest keeps it.
        if (record.sessionIdentifier && record.sessionIdentifier->str() == sessionIdentifier_) manifest.remove();
    } catch (const std::exception&) {
        // Not ours to judge or remove.
    }
}

void CorvaGateAgentPromptServiceHost::shutdown() {
    {
        // Waits for bridge work under way and keeps new work out while the files and directories
        // go. statusFileLock_ is taken inside this lock, so code holding statusFileLock_ must not
        // try to take bridgeWorkLock_.
        std::lock_guard guard(bridgeWorkLock_);
        if (shutDown_.exchange(true)) return;
        stopPolling();
        closeLoopbackListener();
        // A host that was never started has published nothing, and the manifest or status file on
        // disk may belong to another agent.
        if (started_) {
            removeOwnManifest();
            try {
                std::lock_guard statusGuard(statusFileLock_);
                promptAgentStatusStore_.clear();
            } catch (const std::exception&) {
            }
            // Holding the lock shows that this host got as far as claiming its session directory.
            // If publishSession() failed earlier, there is nothing of its own to remove.
            if (sessionDirectoryLock_) {
                (void)fileSystem_.removeFileAt(sessionDirectory_,
                                               CorvaGateSharedContainer::promptAgentAutomationCommandFilename);
                (void)fileSystem_.removeTreeAt(sessionsDirectory_, sessionIdentifier_, sessionDirectory_);
            }
        }
        requestDirectory_ = {};
        responseDirectory_ = {};
        sessionDirectory_ = {};
        sessionsDirectory_ = {};
        // Released after the directory has been removed, so another launch cannot lock and prune
        // it during the removal.
        sessionDirectoryLock_.reset();
    }
    // The subscriptions belong to the main executor's sequence.
    if (mainExecutor_.isCurrent()) {
        activePromptObserver_.reset();
        promptWindowVisibilityObserver_.reset();
    } else if (activePromptObserver_.isActive() || promptWindowVisibilityObserver_.isActive()) {
        // Taken when the host ends on another thread, for example when a poll drops the last
        // reference. The tokens move into a pair owned by the posted job, which can then release
        // them on the main executor without touching the host, even if it is gone by then.
        auto tokens = std::make_shared<std::pair<SubscriptionToken, SubscriptionToken>>(
            std::move(activePromptObserver_), std::move(promptWindowVisibilityObserver_));
        mainExecutor_.async([tokens] {
            tokens->first.reset();
            tokens->second.reset();
        });
    }
}

}  // namespace corvagate

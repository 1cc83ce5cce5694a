// The file bridge of the service host: request files in the session's Requests directory are taken
// up on each poll, answered by the automation directive or handed to the coordinator, and answered
// with a response file; then the session's automation command file, if any, is applied.

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "CorvaGateAgent/AgentPromptDecisionPreset.hpp"
#include "CorvaGateAgent/CorvaGateAgentPromptServiceHost.hpp"
#include "foundation/Json.hpp"
#include "ipc-contracts/CorvaGatePromptEndpointStore.hpp"
#include "ipc-contracts/FlowPromptAutomationPreset.hpp"
#include "ipc-contracts/FlowPromptResolution.hpp"
#include "ipc-contracts/PromptAgentAutomationCommand.hpp"

namespace corvagate {

namespace {

std::string_view textOf(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

std::string describe(const std::filesystem::path& path, const std::error_code& error) {
    return path.string() + ": " + error.message();
}

}  // namespace

// Requests are taken oldest first by creation time: the birth time where the file system records
// one, else the modification time (what the listing reports). Equal times keep the listing's order.
void CorvaGateAgentPromptServiceHost::processPendingRequests() {
    std::error_code error;
    auto entries = fileSystem_.listDirectoryAt(requestDirectory_, error);
    if (error) {
        logger_.error("Failed to enumerate prompt bridge requests: " + describe(*requestDirectoryURL_, error));
        return;
    }
    std::erase_if(entries, [](const platform::DirectoryEntry& entry) {
        return entry.isHidden || std::filesystem::path(entry.name).extension() != ".json";
    });
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.creationTime < b.creationTime; });
    for (const auto& entry : entries) {
        if (!pendingRequestNames_.insert(entry.name).second) continue;
        processRequest(entry.name);
    }
    processPendingAutomationCommand();
}

void CorvaGateAgentPromptServiceHost::processRequest(const std::string& requestName) {
    std::error_code error;
    const platform::FileContents contents =
        fileSystem_.readFileAt(requestDirectory_, requestName, platform::manifestSizeCap, error);
    if (error) {
        finishInvalidRequest(requestName, invalidRequestMessage, describe(*requestDirectoryURL_ / requestName, error));
        return;
    }
    CorvaGatePromptBridgeRequestEnvelope envelope;
    try {
        envelope = decodeJson<CorvaGatePromptBridgeRequestEnvelope>(textOf(contents.bytes));
    } catch (const std::exception& decodingError) {
        finishInvalidRequest(requestName, invalidRequestMessage, decodingError.what());
        return;
    }
    // An answer is only ever written under the identifier of the request's own file name, so that a
    // request cannot have another prompt's response file written.
    const auto fileID = Uuid::parse(std::filesystem::path(requestName).stem().string());
    if (!fileID || *fileID != envelope.request.id) {
        finishInvalidRequest(requestName, invalidRequestMessage,
                             "the file " + requestName + " does not name the request " + envelope.request.id.string());
        return;
    }

    recordPromptReceived();
    if (auto response = makeAutomationResponseIfNeeded(envelope.request)) {
        finishRequest(envelope, requestName, response, std::nullopt);
        return;
    }
    mainExecutor_.async([weak = weak_from_this(), envelope, requestName] {
        auto host = weak.lock();
        if (!host) return;
        // The reply holds the host weakly: the coordinator keeps replies, and the host keeps the
        // coordinator. The program keeps the host until shutdown(), after which no answer is written.
        host->coordinator_->receivePrompt(
            envelope.request, [weak, &bridgeQueue = host->bridgeQueue_, envelope, requestName](
                                  std::optional<FlowPromptResponse> response, std::optional<std::string> errorMessage) {
                bridgeQueue.async([weak, envelope, requestName, response = std::move(response),
                                   errorMessage = std::move(errorMessage)] {
                    if (auto bridgeHost = weak.lock()) {
                        bridgeHost->runBridgeWork(
                            [&] { bridgeHost->finishRequest(envelope, requestName, response, errorMessage); });
                    }
                });
            });
    });
}

std::optional<FlowPromptResponse> CorvaGateAgentPromptServiceHost::makeAutomationResponseIfNeeded(
    const FlowPromptRequest& request) {
    if (!automationDirective_ || !automationDirective_->matches(request)) return std::nullopt;
    FlowPromptResponse response = makeResponse(automationDirective_->preset, request);
    mainExecutor_.async(
        [coordinator = coordinator_, request, response] { coordinator->recordAutomatedResolution(request, response); });
    logger_.notice("Auto-resolved prompt " + request.id.string() + " using preset " +
                   std::string(rawValue(automationDirective_->preset)) + ".");
    return response;
}

void CorvaGateAgentPromptServiceHost::finishRequest(const CorvaGatePromptBridgeRequestEnvelope& envelope,
                                                    const std::string& requestName,
                                                    const std::optional<FlowPromptResponse>& response,
                                                    const std::optional<std::string>& errorMessage) {
    finishRequest(envelope.request.id, requestName, resolveAnswer(envelope.request, response, errorMessage));
}

CorvaGatePromptBridgeResponseEnvelope CorvaGateAgentPromptServiceHost::resolveAnswer(
    const FlowPromptRequest& request, const std::optional<FlowPromptResponse>& response,
    const std::optional<std::string>& errorMessage) {
    recordPromptResolved();
    if (response) persistResolvedSnapshotIfPossible(request, *response);
    CorvaGatePromptBridgeResponseEnvelope responseEnvelope;
    responseEnvelope.promptID = request.id;
    responseEnvelope.response = response;
    if (errorMessage) responseEnvelope.errorMessage = Text(*errorMessage);
    responseEnvelope.createdAt = clock_.now();
    return responseEnvelope;
}

void CorvaGateAgentPromptServiceHost::finishInvalidRequest(const std::string& requestName,
                                                           std::string_view errorMessage, std::string_view reason) {
    const auto fileID = Uuid::parse(std::filesystem::path(requestName).stem().string());
    const Uuid promptID = fileID ? *fileID : uuidSource_.next();
    CorvaGatePromptBridgeResponseEnvelope responseEnvelope;
    responseEnvelope.promptID = promptID;
    responseEnvelope.errorMessage = Text(errorMessage);
    responseEnvelope.createdAt = clock_.now();
    finishRequest(promptID, requestName, responseEnvelope);
    logger_.error("Failed to decode prompt bridge request: " + std::string(reason));
}

void CorvaGateAgentPromptServiceHost::finishRequest(const Uuid& promptID, const std::string& requestName,
                                                    const CorvaGatePromptBridgeResponseEnvelope& responseEnvelope) {
    const std::string responseName = promptID.string() + ".json";
    const std::filesystem::path responseURL = *responseDirectoryURL_ / responseName;
    try {
        if (const std::error_code error = fileSystem_.writeAtomicallyAt(
                responseDirectory_, responseName, encodeJsonCompact(responseEnvelope),
                CorvaGatePromptEndpointStore::bridgeFilePermissions, platform::Durability::replaceOnly)) {
            throw std::system_error(error, responseURL.string());
        }
        CorvaGatePromptEndpointStore::ensureAccessibleFile(responseURL, fileManager_);
    } catch (const std::exception& error) {
        logger_.error("Failed to write prompt bridge response for " + promptID.string() + ": " + error.what());
    }
    // A request that cannot be removed stays taken, so that it is not answered again on every poll.
    const std::error_code removal = fileSystem_.removeFileAt(requestDirectory_, requestName);
    if (!removal || platform::isMissing(removal)) pendingRequestNames_.erase(requestName);
}

void CorvaGateAgentPromptServiceHost::persistResolvedSnapshotIfPossible(const FlowPromptRequest& request,
                                                                        const FlowPromptResponse& response) {
    // An answer that makes no rule (a one-time answer) leaves the rule set alone: no lock, no read.
    const auto rule = FlowPromptResolution::resolve(request, response, RuleSnapshotEnvelope{}, true,
                                                    RuleOrigin::promptResolved, clock_.now())
                          .persistedRule;
    if (!rule) return;
    // Nor does one whose rule would decide other programs' flows, which the filter refuses as well.
    if (!FlowPromptResolution::mayPersist(request, *rule)) {
        logger_.notice("Prompt " + request.id.string() +
                       " would make a rule that names no process; no rule is made from it.");
        return;
    }
    try {
        // Locked against the other writers of the rule set, and read afresh under the lock, so that
        // rules they wrote in between survive.
        ruleSnapshotStore_.update([&](const RuleSnapshotEnvelope& stored) {
            return FlowPromptResolution::resolve(request, response, stored, true, RuleOrigin::promptResolved,
                                                 clock_.now())
                .updatedSnapshot;
        });
    } catch (const std::exception& error) {
        logger_.error(std::string("Failed to persist the prompt-resolved shared rule snapshot in the agent helper: ") +
                      error.what());
    }
}

// Honoured only from a regular file of the agent's own user that nobody else may write. A file that
// cannot be used is remembered by its identity (device, inode, size and times) and looked at again
// only when it changes.
void CorvaGateAgentPromptServiceHost::processPendingAutomationCommand() {
    const std::string_view name = CorvaGateSharedContainer::promptAgentAutomationCommandFilename;
    std::error_code error;
    const platform::FileIdentity identity = fileSystem_.identityAt(sessionDirectory_, name, error);
    if (error) {
        // Missing, or no regular file (never read, so it cannot stall the queue).
        if (platform::isMissing(error)) rejectedCommandFile_.reset();
        return;
    }
    if (rejectedCommandFile_ == identity) return;

    platform::FileContents contents = fileSystem_.readFileAt(sessionDirectory_, name, platform::manifestSizeCap, error);
    if (error) {
        rejectedCommandFile_ = identity;
        return;
    }
    struct stat status {};
    if (::fstat(contents.file.get(), &status) != 0 || status.st_uid != agentUser_ || (status.st_mode & 022) != 0) {
        rejectedCommandFile_ = contents.identity;
        logger_.error("Ignoring the prompt automation command file " + automationCommandURL()->string() +
                      " because it is not the agent user's own or others may write it.");
        return;
    }
    std::optional<PromptAgentAutomationCommand> command;
    try {
        command = decodeJson<PromptAgentAutomationCommand>(textOf(contents.bytes));
    } catch (const std::exception&) {
        rejectedCommandFile_ = contents.identity;
        return;
    }
    rejectedCommandFile_.reset();
    // Applied anyway when the removal fails; a file still there is applied again and then finds its
    // prompt gone.
    (void)fileSystem_.removeFileAt(sessionDirectory_, name);

    mainExecutor_.async([weak = weak_from_this(), command = *command] {
        auto host = weak.lock();
        if (!host) return;
        const auto& sessions = host->coordinator_->activePrompts().value();
        const bool queued = std::any_of(sessions.begin(), sessions.end(), [&](const AgentPromptSession& session) {
            return session.id() == command.promptID;
        });
        if (!queued) {
            host->logger_.notice("Ignoring prompt automation command for " + command.promptID.string() +
                                 " because the prompt is no longer active.");
            return;
        }
        host->logger_.notice("Applying prompt automation command for " + command.promptID.string() + " using preset " +
                             std::string(rawValue(command.preset)) + ".");
        host->coordinator_->resolvePrompt(command.promptID, decisionPreset(command.preset));
    });
}

}  // namespace corvagate

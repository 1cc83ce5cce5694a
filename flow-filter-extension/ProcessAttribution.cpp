#include "flow-filter-extension/ProcessAttribution.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "flow-filter-extension/SnapshotFileDescription.hpp"
#include "foundation/Base64.hpp"
#include "foundation/Json.hpp"
#include "foundation/Text.hpp"
#include "platform/netfilter/KernelFlowOrigins.hpp"
#include "platform/process/ProcProcess.hpp"
#include "platform/process/ProcessAuditToken.hpp"
#include "process-graph/ProcessGraphSnapshotStore.hpp"
#include "process-tagging/ObservedProcessNode.hpp"

namespace corvagate {

namespace {

constexpr std::string_view vendorDecodeFailure =
    "Failed to decode process graph snapshot from the NEFilterManager vendor configuration.";

std::uint32_t littleEndianWord(const AuditToken& token, std::size_t word) {
    const std::size_t at = word * 4;
    return static_cast<std::uint32_t>(token[at]) | static_cast<std::uint32_t>(token[at + 1]) << 8u |
           static_cast<std::uint32_t>(token[at + 2]) << 16u | static_cast<std::uint32_t>(token[at + 3]) << 24u;
}

std::string asciiLowercase(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

}  // namespace

AuditTokenComponents decodeAuditTokenComponents(const AuditToken& token) {
    if (token.size() < platform::ProcessAuditToken::byteCount) return {};
    return {littleEndianWord(token, 5), littleEndianWord(token, 7)};
}

std::string describeAuditToken(const AuditToken& token) {
    const AuditTokenComponents components = decodeAuditTokenComponents(token);
    return base64Encode(token) + " pid=" + std::to_string(components.pid) +
           " pidversion=" + std::to_string(components.pidVersion);
}

namespace {

// By ownership, so that a version freed since stays told apart from any later one.
bool sameGraph(const std::weak_ptr<const IndexedProcessGraph>& kept,
               const std::shared_ptr<const IndexedProcessGraph>& graph) {
    return !kept.owner_before(graph) && !graph.owner_before(kept);
}

std::string_view tokenBytes(const AuditToken& token) {
    return {reinterpret_cast<const char*>(token.data()), token.size()};
}

// About what a kept node holds in memory: its texts, each with what its allocation adds, so that
// a cache full of nodes with many short arguments counts them as what they cost.
std::size_t keptBytes(const ProcessNode& node) {
    constexpr std::size_t perText = 64;
    const ProcessIdentity& identity = node.identity;
    std::size_t bytes = sizeof(ProcessNode) + identity.executablePath.view().size() + perText;
    for (const Text& argument : identity.argv) bytes += argument.view().size() + perText;
    for (const std::optional<Text>* text : {&identity.bundleID, &identity.signingID, &identity.teamID, &identity.cdHash,
                                            &identity.tty, &identity.cwd, &identity.scriptPath}) {
        if (*text) bytes += (*text)->view().size() + perText;
    }
    return bytes;
}

// Whether the node's code-directory hash, the stand-in of its executable file, names `file`: its
// first twelve bytes are the file's device and inode, in hexadecimal digits.
bool namesFile(const ProcessNode& node, const platform::ProcExecutableFile& file) {
    static constexpr char digits[] = "0123456789abcdef";
    const std::string_view hash = node.identity.cdHash ? node.identity.cdHash->view() : std::string_view();
    if (hash.size() < 24) return false;
    const platform::EndpointSecurityCodeDirectoryHash standIn = platform::codeDirectoryHashStandIn(file);
    for (std::size_t byte = 0; byte < 12; ++byte) {
        if (hash[2 * byte] != digits[standIn[byte] >> 4] || hash[2 * byte + 1] != digits[standIn[byte] & 0x0f])
            return false;
    }
    return true;
}

// Whether the arguments of a process read live show that it runs a script ending with one of the
// suffixes, named as the observer names it from the record of the exec: an interpreter is handed
// the file that was exec'd as its first or second argument (scriptOfExecutedFile). The arguments
// are the process's own to rewrite: they decide only whether its flow waits for that record.
bool argumentsNameScript(const ProcessIdentity& identity, std::span<const Text> suffixes) {
    if (suffixes.empty()) return false;
    std::vector<std::string> arguments;
    for (std::size_t at = 0; at < std::min<std::size_t>(identity.argv.size(), 3); ++at)
        arguments.push_back(identity.argv[at].str());
    const std::optional<std::string> executable = identity.executablePath.str();
    const std::optional<std::string> directory = identity.cwd ? std::optional(identity.cwd->str()) : std::nullopt;
    for (std::size_t at = 1; at < arguments.size(); ++at) {
        const auto script = platform::scriptOfExecutedFile(arguments[at], arguments, executable, directory);
        if (!script) continue;
        for (const Text& suffix : suffixes) {
            if (hasSuffix(*script, suffix.view())) return true;
        }
    }
    return false;
}

std::size_t keptBytes(const ProcessGraphCorrelation& correlation) {
    std::size_t bytes = correlation.matchedProcessNode ? keptBytes(correlation.matchedProcessNode->get()) : 0;
    for (const auto& ancestor : correlation.ancestorChain) bytes += keptBytes(ancestor.get());
    return bytes;
}

}  // namespace

IndexedProcessGraph::IndexedProcessGraph(ProcessGraphSnapshotEnvelope envelope) : generatedAt(envelope.generatedAt) {
    std::vector<ProcessNode>& nodes = envelope.graph.nodes;
    links_.reserve(nodes.size());
    linkByToken_.reserve(nodes.size());
    for (ProcessNode& node : nodes) {
        Shared<ProcessNode> shared(std::move(node));
        const std::string_view token = tokenBytes(shared->identity.auditToken);
        if (const auto found = linkByToken_.find(token); found != linkByToken_.end()) {
            // The key viewed the replaced node's token: it is keyed again by the new node's.
            const std::uint32_t index = found->second;
            linkByToken_.erase(found);
            linkByToken_.emplace(token, index);
            links_[index].node = std::move(shared);
            continue;
        }
        linkByToken_.emplace(token, static_cast<std::uint32_t>(links_.size()));
        links_.push_back(Link{std::move(shared), noParent, 0});
    }
    nodeCount = links_.size();
    linkByProcess_.reserve(links_.size());
    for (std::uint32_t index = 0; index < links_.size(); ++index) {
        const AuditTokenComponents process = decodeAuditTokenComponents(links_[index].node->identity.auditToken);
        linkByProcess_.insert_or_assign(std::uint64_t{process.pid} << 32u | process.pidVersion, index);
    }

    std::vector<const ProcessNode*> byLaunch;
    byLaunch.reserve(links_.size());
    for (const Link& link : links_) byLaunch.push_back(&link.node.get());
    std::sort(byLaunch.begin(), byLaunch.end(),
              [](const ProcessNode* a, const ProcessNode* b) { return ProcessGraphStore::launchedBefore(*a, *b); });
    const std::size_t first = byLaunch.size() > ProcessAttribution::missLineCandidateLimit
                                  ? byLaunch.size() - ProcessAttribution::missLineCandidateLimit
                                  : 0;
    for (std::size_t index = first; index < byLaunch.size(); ++index) {
        const ProcessIdentity& identity = byLaunch[index]->identity;
        if (index != first) missCandidates += " | ";
        missCandidates += std::to_string(identity.pid) + ":" + lastPathComponent(identity.executablePath.str()) + ":" +
                          describeAuditToken(identity.auditToken);
    }
    link();
}

void IndexedProcessGraph::link() {
    for (Link& link : links_) {
        if (!link.node->parentAuditToken) continue;
        const auto parent = linkByToken_.find(tokenBytes(*link.node->parentAuditToken));
        if (parent != linkByToken_.end()) link.parent = parent->second;
    }

    // The chain lists parents until one is absent, not stored or already listed; the start is not
    // listed first, so a cycle back to it lists it once. So a node's chain is as long as the run of
    // distinct nodes that starts at its parent: a parent on a cycle gives the cycle's length, any
    // other parent one more than its own parent's run. Each run is worked out once, in one walk per
    // node not yet reached, so the whole graph costs linear time however deep it is.
    std::vector<std::uint32_t> run(links_.size(), 0);
    std::vector<std::uint8_t> state(links_.size(), 0);  // 0 not reached, 1 on the current walk, 2 done
    std::vector<std::uint32_t> walk;
    std::vector<std::uint32_t> placeOnWalk(links_.size(), 0);
    for (std::uint32_t first = 0; first < links_.size(); ++first) {
        if (state[first] != 0) continue;
        walk.clear();
        std::uint32_t next = first;
        while (next != noParent && state[next] == 0) {
            state[next] = 1;
            placeOnWalk[next] = static_cast<std::uint32_t>(walk.size());
            walk.push_back(next);
            next = links_[next].parent;
        }
        if (next != noParent && state[next] == 1) {
            const std::uint32_t cycleStart = placeOnWalk[next];
            const auto cycleLength = static_cast<std::uint32_t>(walk.size() - cycleStart);
            for (std::size_t place = cycleStart; place < walk.size(); ++place) {
                run[walk[place]] = cycleLength;
                state[walk[place]] = 2;
            }
            walk.resize(cycleStart);
        }
        std::uint32_t below = next == noParent ? 0 : run[next];
        for (auto place = walk.rbegin(); place != walk.rend(); ++place) {
            below = run[*place] = below + 1;
            state[*place] = 2;
        }
    }
    for (Link& link : links_) link.ancestorCount = link.parent == noParent ? 0 : run[link.parent];
}

ProcessGraphCorrelation IndexedProcessGraph::correlate(const std::optional<AuditToken>& sourceProcessAuditToken) const {
    if (!sourceProcessAuditToken) return {};
    const auto found = linkByToken_.find(tokenBytes(*sourceProcessAuditToken));
    if (found == linkByToken_.end()) return {};
    return correlateLink(found->second);
}

ProcessGraphCorrelation IndexedProcessGraph::correlateProcess(std::uint32_t pid, std::uint32_t pidVersion) const {
    const auto found = linkByProcess_.find(std::uint64_t{pid} << 32u | pidVersion);
    if (found == linkByProcess_.end()) return {};
    return correlateLink(found->second);
}

ProcessGraphCorrelation IndexedProcessGraph::correlateLink(std::uint32_t index) const {
    const Link& start = links_[index];
    ProcessGraphCorrelation correlation{start.node, {}};
    correlation.ancestorChain.reserve(start.ancestorCount);
    std::uint32_t parent = start.parent;
    for (std::uint32_t count = 0; count < start.ancestorCount; ++count) {
        correlation.ancestorChain.push_back(links_[parent].node);
        parent = links_[parent].parent;
    }
    return correlation;
}

ProcessAttribution::ProcessAttribution(Options options, VendorConfigurationSource vendorConfiguration,
                                       const Logger& logger, platform::Clock& clock)
    : fileSystem_(options.fileSystem ? options.fileSystem : &platform::LinuxFileSystem::shared()),
      processTable_(options.processTable ? options.processTable : &platform::ProcProcessTable::shared()),
      bundleInformation_(options.bundleInformation ? options.bundleInformation
                                                   : &platform::InfoPropertyListBundleInformation::shared()),
      vendorConfiguration_(std::move(vendorConfiguration)),
      logger_(logger),
      clock_(clock),
      liveSources_{processTable_, bundleInformation_, &clock, ProcessTagger{}},
      fileGraph_(
          ProcessGraphSnapshotStore(std::move(options.processGraphSnapshotDirectory),
                                    std::string(ProcessGraphSnapshotStore::defaultFilename), *fileSystem_, clock)
              .file(),
          [](std::string_view text) { return IndexedProcessGraph(decodeJson<ProcessGraphSnapshotEnvelope>(text)); },
          // With a decoder, the decodings are planned once per interval: the file is looked at then.
          {&clock, options.graphDecoder ? platform::Duration::zero() : options.graphRecheckInterval}),
      graphDecoder_(options.graphDecoder),
      graphRecheckInterval_(options.graphRecheckInterval),
      liveReads_(options.liveReads, options.sharedReads, clock) {}

ProcessAttribution::~ProcessAttribution() {
    std::unique_lock lock(heldGraphMutex_);
    graphDecoded_.wait(lock, [this] { return !decoding_; });
}

const std::optional<std::filesystem::path>& ProcessAttribution::processGraphSnapshotURL() const noexcept {
    return fileGraph_.file().path();
}

ProcessGraphCorrelation ProcessAttribution::currentProcessCorrelation(
    const std::optional<AuditToken>& sourceProcessAuditToken, const std::optional<AuditToken>& sourceAppAuditToken,
    std::optional<SourceImage> sourceProcessImage) {
    LiveReading reading = startLiveReading();
    const auto generation = generationOf(sourceProcessImage);
    ProcessGraphCorrelation found =
        correlation(sourceProcessAuditToken, sourceAppAuditToken, std::move(sourceProcessImage), reading);
    releaseGate(reading, &found, generation);
    return found;
}

ProcessAttribution::Attribution ProcessAttribution::attribute(const std::optional<AuditToken>& sourceProcessAuditToken,
                                                              const std::optional<AuditToken>& sourceAppAuditToken,
                                                              std::optional<SourceImage> sourceProcessImage,
                                                              const FlowWaiting* waiting,
                                                              const ScriptPathSuffixes& scriptPathSuffixes) {
    if (waiting == nullptr) {
        return {currentProcessCorrelation(sourceProcessAuditToken, sourceAppAuditToken, std::move(sourceProcessImage)),
                std::nullopt};
    }
    const platform::MonotonicTime now = clock_.monotonicNow();
    const auto generation = generationOf(sourceProcessImage);
    std::optional<platform::MonotonicTime> since;
    std::optional<ProcessGraphCorrelation> taken;
    {
        std::lock_guard guard(waitMutex_);
        if (const auto found = waitingSince_.find(waiting->flow); found != waitingSince_.end()) since = found->second;
        // What the flow it waited for found, the answer of the same process and image.
        if (since && sourceProcessAuditToken) {
            const auto published = published_.find(std::string(tokenBytes(*sourceProcessAuditToken)));
            if (published != published_.end() && published->second.execGeneration == generation &&
                published->second.mayTake.erase(waiting->flow) != 0) {
                taken = published->second.correlation;
                if (published->second.mayTake.empty()) published_.erase(published);
            }
        }
    }
    if (taken) {
        forgetWait(waiting->flow);
        return {std::move(*taken), std::nullopt};
    }
    const platform::Duration waited = since ? now - *since : platform::Duration::zero();
    LiveReading reading = startLiveReading();
    if (waited < liveReadDeadline) reading.waiting = waiting;
    const bool recorded = sourceProcessImage.has_value();
    const bool recordedAFile = recorded && sourceProcessImage->executable.has_value();
    ProcessGraphCorrelation found =
        correlation(sourceProcessAuditToken, sourceAppAuditToken, sourceProcessImage, reading);

    // Pauses the flow for at most `limit` from its first pause, and says whether it did.
    const auto pauseFor = [&](platform::Duration limit,
                              platform::Duration longest) -> std::optional<platform::Duration> {
        if (waited >= limit) return std::nullopt;
        std::lock_guard guard(waitMutex_);
        if (!since) {
            // A flow the host stopped holding is never asked about again: what waits longer than
            // any wait lasts is forgotten.
            if (waitingSince_.size() >= waitingFlowLimit) {
                std::erase_if(waitingSince_, [&](const auto& entry) { return now - entry.second > graphWaitLimit; });
            }
            if (waitingSince_.size() >= waitingFlowLimit) return std::nullopt;
            waitingSince_.emplace(waiting->flow, now);
        }
        return std::min(limit - waited, longest);
    };
    // Pauses the flow until the file's graph is decoded again, within graphWaitLimit.
    const auto pauseForGraph = [&]() -> std::optional<platform::Duration> {
        auto pause = pauseFor(graphWaitLimit, graphRecheckInterval_ > platform::Duration::zero()
                                                  ? graphRecheckInterval_
                                                  : std::chrono::milliseconds(100));
        if (pause) {
            std::lock_guard guard(heldGraphMutex_);
            graphWaiters_.insert_or_assign(waiting->flow, waiting->resume);
        }
        return pause;
    };
    std::optional<platform::Duration> pause;
    if (reading.waitsForGate) {
        // Its resume is with the gate already.
        pause = pauseFor(liveReadDeadline, liveReadDeadline);
    } else if (reading.refusedReads > 0 && reading.waiting != nullptr &&
               liveReads_.waitForRoom(waiting->flow, waiting->resume)) {
        pause = pauseFor(liveReadDeadline, liveReadDeadline);
        if (!pause) liveReads_.forgetRoomWait(waiting->flow);
    } else if (!found.matchedProcessNode && recorded && processGone(sourceProcessAuditToken, recordedAFile) &&
               graphMayCome()) {
        // The observer runs and keeps exited processes: a graph written after this one holds it.
        pause = pauseForGraph();
    } else if (scriptPathSuffixes &&
               awaitsScript(found, sourceProcessAuditToken, sourceProcessImage, scriptPathSuffixes)) {
        pause = pauseForGraph();
    }
    // The flows waiting for this one take what it found, unless it waits on as well.
    releaseGate(reading, pause ? nullptr : &found, generation);
    if (pause) return {{}, pause};
    if (since) forgetWait(waiting->flow);
    return {std::move(found), std::nullopt};
}

void ProcessAttribution::forgetWait(const Uuid& flow) {
    {
        std::lock_guard guard(waitMutex_);
        waitingSince_.erase(flow);
    }
    liveReads_.forgetRoomWait(flow);
    std::lock_guard guard(heldGraphMutex_);
    graphWaiters_.erase(flow);
}

std::optional<std::uint64_t> ProcessAttribution::generationOf(const std::optional<SourceImage>& image) {
    if (!image) return std::nullopt;
    return image->execGeneration;
}

bool ProcessAttribution::enterGate(const std::string& key, LiveReading& reading) {
    if (reading.heldGate) return true;
    std::lock_guard guard(waitMutex_);
    const auto [gate, free] = gates_.try_emplace(key);
    if (free) {
        reading.heldGate = key;
        return true;
    }
    // A flow that cannot wait paused reads beside the one that holds the gate, as it always could.
    if (reading.waiting == nullptr) return true;
    gate->second.emplace_back(reading.waiting->flow, reading.waiting->resume);
    reading.waitsForGate = true;
    return false;
}

void ProcessAttribution::releaseGate(LiveReading& reading, const ProcessGraphCorrelation* found,
                                     std::optional<std::uint64_t> generation) {
    if (!reading.heldGate) return;
    std::vector<std::pair<Uuid, std::function<void()>>> waiting;
    {
        std::lock_guard guard(waitMutex_);
        if (const auto gate = gates_.find(*reading.heldGate); gate != gates_.end()) {
            waiting = std::move(gate->second);
            gates_.erase(gate);
        }
        if (found != nullptr && !waiting.empty()) {
            // Left by flows that were decided before they asked again: never older than a wait.
            const platform::MonotonicTime now = clock_.monotonicNow();
            std::erase_if(published_, [&](const auto& entry) { return now - entry.second.at > graphWaitLimit; });
            Published& published = published_[*reading.heldGate];
            published = Published{*found, generation, {}, now};
            for (const auto& [flow, resume] : waiting) published.mayTake.insert(flow);
        }
    }
    reading.heldGate.reset();
    for (const auto& [flow, resume] : waiting) resume();
}

bool ProcessAttribution::processGone(const std::optional<AuditToken>& token, bool ranAFile) const {
    const auto process = processKeyOf(token);
    if (!process) return false;
    const std::unique_ptr<platform::ProcessHandle> handle = processTable_->open(static_cast<pid_t>(process->pid));
    if (!handle) return true;
    // A process in its exit lets go of its memory, and of its executable with it, while its stat
    // stays until its parent reaps it: it can no longer be read, and the observer sees it end. A
    // kernel thread, which never ran a file, is no such process. The executable is looked at
    // first: the start time read after it says that the pid still named the token's process.
    const auto executable = ranAFile ? handle->executableFile() : std::nullopt;
    const auto startTime = handle->startTimeTicks();
    if (!startTime || platform::pidVersionOfStartTime(*startTime) != process->pidVersion) return true;
    return ranAFile && !executable;
}

bool ProcessAttribution::awaitsScript(const ProcessGraphCorrelation& found,
                                      const std::optional<AuditToken>& sourceProcessAuditToken,
                                      const std::optional<SourceImage>& sourceProcessImage,
                                      const ScriptPathSuffixes& scriptPathSuffixes) {
    if (!found.matchedProcessNode || !sourceProcessAuditToken) return false;
    const ProcessIdentity& identity = found.matchedProcessNode->get().identity;
    // What the node holds goes first: most flows are told apart by it, without a read or the rules.
    if (identity.scriptPath || identity.argv.size() < 2 || identity.auditToken != *sourceProcessAuditToken)
        return false;
    // A graph that has not brought the process by then will not (the observer stopped, leaving its
    // last graph behind): waiting again at each of its flows would gain nothing.
    if (clock_.now() - identity.launchTime >= graphWaitLimit) return false;
    if (!argumentsNameScript(identity, scriptPathSuffixes())) return false;
    if (!graphMayCome()) return false;
    // The graph's account of the process, where it has one for the image, is the whole of it.
    const auto graph = currentProcessGraphSnapshot();
    const ProcessGraphCorrelation held = graph ? graph->correlate(sourceProcessAuditToken) : ProcessGraphCorrelation{};
    return !(held.matchedProcessNode && describesRunningImage(*held.matchedProcessNode, sourceProcessImage));
}

ProcessGraphCorrelation ProcessAttribution::correlation(const std::optional<AuditToken>& sourceProcessAuditToken,
                                                        const std::optional<AuditToken>& sourceAppAuditToken,
                                                        std::optional<SourceImage> sourceProcessImage,
                                                        LiveReading& reading) {
    if (!sourceProcessAuditToken && !sourceAppAuditToken) return {};
    // The image belongs to the process token's process.
    if (!sourceProcessAuditToken) sourceProcessImage.reset();
    const auto graph = currentProcessGraphSnapshot();
    if (!graph) {
        return keptLiveCorrelation(nullptr, sourceProcessAuditToken, sourceAppAuditToken, sourceProcessImage, reading);
    }
    ProcessGraphCorrelation correlation = graph->correlate(sourceProcessAuditToken);
    if (!correlation.matchedProcessNode) {
        if (sourceProcessAuditToken) logCorrelationMiss(*sourceProcessAuditToken, *graph);
        return keptLiveCorrelation(graph, sourceProcessAuditToken, sourceAppAuditToken, sourceProcessImage, reading);
    }
    if (describesRunningImage(*correlation.matchedProcessNode, sourceProcessImage)) return correlation;
    // The process exec'd after the graph was written: the live lookup names the image. Its
    // ancestors are still the graph's, since an exec keeps the process's parent. Kept, as a node the
    // graph does not hold is, so that the rest of a burst of its flows reads nothing.
    const std::string key(tokenBytes(*sourceProcessAuditToken));
    if (auto kept = keptCorrelation(key, graph, *sourceProcessAuditToken, sourceProcessImage)) return std::move(*kept);
    if (!enterGate(key, reading)) return {};
    if (auto live = liveProcessNode(sourceProcessAuditToken, sourceProcessImage, reading)) {
        correlation.matchedProcessNode = std::move(*live);
        if (reading.lateReads == 0) keep(key, graph, correlation);
        return correlation;
    }
    // The application's token, where it is the process's own, has nothing more to give.
    if (sourceAppAuditToken == sourceProcessAuditToken) return {};
    return liveProcessCorrelation(graph.get(), std::nullopt, sourceAppAuditToken, std::nullopt, reading);
}

ProcessGraphCorrelation ProcessAttribution::keptLiveCorrelation(
    const std::shared_ptr<const IndexedProcessGraph>& graph, const std::optional<AuditToken>& sourceProcessAuditToken,
    const std::optional<AuditToken>& sourceAppAuditToken, const std::optional<SourceImage>& sourceProcessImage,
    LiveReading& reading) {
    const auto make = [&] {
        return liveProcessCorrelation(graph.get(), sourceProcessAuditToken, sourceAppAuditToken, sourceProcessImage,
                                      reading);
    };
    if (!sourceProcessAuditToken) return make();
    const std::string key(tokenBytes(*sourceProcessAuditToken));
    std::optional<LiveEntry> kept;
    {
        std::lock_guard guard(liveMutex_);
        kept = liveEntries_.find(key);
    }
    // Kept only for the process token's own node, whose pid the token names.
    const bool keptNodeRuns =
        kept && kept->correlation.matchedProcessNode &&
        kept->correlation.matchedProcessNode->get().identity.auditToken == *sourceProcessAuditToken &&
        describesRunningImage(*kept->correlation.matchedProcessNode, sourceProcessImage);
    if (keptNodeRuns && sameGraph(kept->graph, graph)) return std::move(kept->correlation);
    if (!enterGate(key, reading)) return {};
    ProcessGraphCorrelation correlation;
    const std::optional<AuditToken>& keptParent =
        keptNodeRuns ? kept->correlation.matchedProcessNode->get().parentAuditToken : std::nullopt;
    const auto parent = processKeyOf(keptParent);
    if (parent && runningProcess(static_cast<pid_t>(parent->pid)) == parent) {
        // A newer version of the graph (the observer writes one several times a second): the
        // process is the same, and so is its parent while that runs (a process gets another only
        // when its parent ends); only how far up the graph now holds its ancestors may have changed.
        correlation = withLiveAncestors(graph.get(), std::move(*kept->correlation.matchedProcessNode), reading);
    } else {
        correlation = make();
    }
    if (reading.lateReads == 0 && correlation.matchedProcessNode &&
        correlation.matchedProcessNode->get().identity.auditToken == *sourceProcessAuditToken) {
        keep(key, graph, correlation);
    }
    return correlation;
}

std::optional<ProcessGraphCorrelation> ProcessAttribution::keptCorrelation(
    const std::string& key, const std::shared_ptr<const IndexedProcessGraph>& graph, const AuditToken& token,
    const std::optional<SourceImage>& sourceProcessImage) {
    std::optional<LiveEntry> kept;
    {
        std::lock_guard guard(liveMutex_);
        kept = liveEntries_.find(key);
    }
    if (!kept || !sameGraph(kept->graph, graph) || !kept->correlation.matchedProcessNode ||
        kept->correlation.matchedProcessNode->get().identity.auditToken != token ||
        !describesRunningImage(*kept->correlation.matchedProcessNode, sourceProcessImage))
        return std::nullopt;
    return std::move(kept->correlation);
}

void ProcessAttribution::keep(const std::string& key, const std::shared_ptr<const IndexedProcessGraph>& graph,
                              const ProcessGraphCorrelation& correlation) {
    const std::size_t bytes = keptBytes(correlation);
    std::vector<LiveEntry> gone;
    std::lock_guard guard(liveMutex_);
    gone = liveEntries_.keep(key, LiveEntry{graph, correlation}, bytes);
}

bool ProcessAttribution::describesRunningImage(const ProcessNode& node,
                                               const std::optional<SourceImage>& sourceImage) const {
    // The node was found by the flow's whole token, whose pid version is the start time read when
    // the flow was attributed, so only the image is left to compare.
    if (sourceImage) {
        // The image that opened the flow ran the recorded file: compared with the node's as it is
        // where stat reports what the kernel recorded, else through an image of the process read
        // once and found to be that file.
        if (!sourceImage->executable) return false;
        if (const auto recorded = platform::statOfRecordedExecutable(*sourceImage->executable))
            return namesFile(node, *recorded);
        const auto image = imageAtGeneration(decodeAuditTokenComponents(node.identity.auditToken), *sourceImage);
        return image && namesFile(node, image->file);
    }
    const auto running = processTable_->executableFile(static_cast<pid_t>(node.identity.pid));
    return runsImageOf(running ? &*running : nullptr, node);
}

bool ProcessAttribution::runsImageOf(const platform::ProcExecutableFile* running, const ProcessNode& node) {
    // A process gone since its flow was attributed has no image left to compare, and the live
    // lookup would find nothing: the graph's node is the best account of it.
    if (!running) return true;
    // By the file, not by its path: a program whose file an upgrade replaced still runs the image
    // the node names, and a path can name another file in the process's mount namespace.
    return namesFile(node, *running);
}

ProcessImageCache::Image ProcessAttribution::imageAtGeneration(const AuditTokenComponents& token,
                                                               const SourceImage& sourceImage) const {
    using Read = std::optional<platform::ProcessImage>;
    if (!sourceImage.executable) return nullptr;
    const platform::NetworkFilterExecutableFile& recorded = *sourceImage.executable;
    auto kept = images_.imageOf({token.pid, token.pidVersion, sourceImage.execGeneration}, [&]() -> Read {
        const auto isTheTokensProcess = [&](const platform::ProcessHandle& handle) {
            const auto startTime = handle.startTimeTicks();
            return startTime && platform::pidVersionOfStartTime(*startTime) == token.pidVersion;
        };
        const std::unique_ptr<platform::ProcessHandle> process = processTable_->open(static_cast<pid_t>(token.pid));
        if (!process || !isTheTokensProcess(*process)) return std::nullopt;
        // Kept for as long as the key lives, so the pid must still name the token's process after
        // the read: a pid given again would otherwise lend the image of another program.
        std::optional<platform::ProcessImage> image = process->image();
        // Read after the flow, the image is the one that opened it only when it is the recorded
        // file: a process that exec'd since runs a later one, which must never stand for it.
        if (!image || image->executablePath.empty() || !platform::isRecordedExecutable(recorded, image->file) ||
            !isTheTokensProcess(*process))
            return std::nullopt;
        return image;
    });
    // A process can also change its executable without an exec (PR_SET_MM_EXE_FILE): what was kept
    // for the generation stands only for a flow recorded with that same file.
    if (kept && !platform::isRecordedExecutable(recorded, kept->file)) return nullptr;
    return kept;
}

std::shared_ptr<const IndexedProcessGraph> ProcessAttribution::currentProcessGraphSnapshot() {
    auto vendor = currentVendorProcessGraphSnapshot();
    auto file = currentFileProcessGraphSnapshot();
    if (!file) return vendor;
    if (vendor && file->generatedAt < vendor->generatedAt) return vendor;
    return file;
}

std::shared_ptr<const IndexedProcessGraph> ProcessAttribution::currentFileProcessGraphSnapshot() {
    if (graphDecoder_ == nullptr) return loadFileProcessGraph();
    bool plan = false;
    {
        std::lock_guard guard(heldGraphMutex_);
        const platform::MonotonicTime now = clock_.monotonicNow();
        if (!decoding_ && (!lastDecodePlanned_ || now - *lastDecodePlanned_ >= graphRecheckInterval_)) {
            decoding_ = plan = true;
            lastDecodePlanned_ = now;
        }
    }
    if (plan) {
        graphDecoder_->run([this] {
            auto graph = loadFileProcessGraph();
            std::unordered_map<Uuid, std::function<void()>> waiting;
            {
                std::lock_guard guard(heldGraphMutex_);
                // The version replaced is freed here, once the lock is let go: every flow takes the
                // lock, and freeing a graph (its nodes, and the replaced file its descriptor pins) is
                // no wait for a flow.
                if (heldGraph_ != graph || !graphRead_) waiting = std::exchange(graphWaiters_, {});
                graphRead_ = true;
                std::swap(heldGraph_, graph);
                decoding_ = false;
                // Under the lock: the destructor may go on as soon as it has it.
                graphDecoded_.notify_all();
            }
            for (const auto& [flow, resume] : waiting) resume();
        });
    }
    std::lock_guard guard(heldGraphMutex_);
    return heldGraph_;
}

bool ProcessAttribution::graphMayCome() {
    if (currentFileProcessGraphSnapshot() != nullptr) return true;
    if (graphDecoder_ == nullptr) return false;
    std::lock_guard guard(heldGraphMutex_);
    return heldGraph_ != nullptr || !graphRead_;
}

std::shared_ptr<const IndexedProcessGraph> ProcessAttribution::loadFileProcessGraph() {
    std::shared_ptr<const IndexedProcessGraph> graph;
    try {
        graph = fileGraph_.current();
    } catch (const std::exception& error) {
        logger_.error("Failed to load process graph snapshot: " + std::string(error.what()) + " " +
                      processGraphSnapshotLoadDiagnosticPrefix());
        return nullptr;
    }
    if (!graph || graph->nodeCount == 0) return nullptr;
    return graph;
}

std::shared_ptr<const IndexedProcessGraph> ProcessAttribution::currentVendorProcessGraphSnapshot() {
    auto configuration = vendorConfiguration_ ? vendorConfiguration_() : nullptr;
    if (!configuration || !*configuration) return nullptr;
    const auto found = (*configuration)->find(CorvaGateFilterVendorConfiguration::processGraphSnapshotJSONKey);
    const std::string* text = found == (*configuration)->end() ? nullptr : found->second.text();
    if (!text) return nullptr;

    std::shared_ptr<const IndexedProcessGraph> graph;
    {
        std::lock_guard guard(vendorGraphMutex_);
        if (vendorGraphSource_ != configuration) {
            if (vendorGraphText_ != *text) {
                auto envelope = decodeProcessGraphSnapshot(*text);
                vendorGraph_ = envelope ? std::make_shared<const IndexedProcessGraph>(std::move(*envelope)) : nullptr;
                vendorGraphText_ = *text;
            }
            vendorGraphSource_ = std::move(configuration);
        }
        graph = vendorGraph_;
    }
    if (!graph) {
        logger_.error(vendorDecodeFailure);
        return nullptr;
    }
    if (graph->nodeCount > 0) {
        logger_.notice("Loaded process graph snapshot from the NEFilterManager vendor configuration. nodes=" +
                       std::to_string(graph->nodeCount));
    }
    return graph;
}

std::optional<ProcessGraphSnapshotEnvelope> ProcessAttribution::decodeProcessGraphSnapshot(std::string_view json) {
    try {
        return decodeJson<ProcessGraphSnapshotEnvelope>(json);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::string ProcessAttribution::processGraphSnapshotLoadDiagnosticPrefix() const {
    return snapshotFileDescriptionText("process graph snapshot", processGraphSnapshotURL(), *fileSystem_);
}

void ProcessAttribution::logCorrelationMiss(const AuditToken& token, const IndexedProcessGraph& graph) {
    std::size_t suppressed = 0;
    {
        std::lock_guard guard(missLineMutex_);
        const platform::MonotonicTime now = clock_.monotonicNow();
        if (lastMissLine_ && now - *lastMissLine_ < missLineInterval) {
            ++suppressedMissLines_;
            return;
        }
        lastMissLine_ = now;
        suppressed = std::exchange(suppressedMissLines_, 0);
    }
    std::string line = "Process correlation miss for source token " + describeAuditToken(token) +
                       ". snapshotGeneratedAt=" + formatIso8601(graph.generatedAt) + " snapshotCandidates=[" +
                       graph.missCandidates + "]";
    if (suppressed > 0) line += " suppressed=" + std::to_string(suppressed);
    logger_.notice(line);
}

ProcessGraphCorrelation ProcessAttribution::liveProcessCorrelation(
    const std::optional<AuditToken>& sourceProcessAuditToken, const std::optional<AuditToken>& sourceAppAuditToken,
    std::optional<SourceImage> sourceProcessImage) {
    LiveReading reading = startLiveReading();
    return liveProcessCorrelation(nullptr, sourceProcessAuditToken, sourceAppAuditToken, sourceProcessImage, reading);
}

ProcessGraphCorrelation ProcessAttribution::liveProcessCorrelation(
    const IndexedProcessGraph* graph, const std::optional<AuditToken>& sourceProcessAuditToken,
    const std::optional<AuditToken>& sourceAppAuditToken, const std::optional<SourceImage>& sourceProcessImage,
    LiveReading& reading) {
    std::optional<Shared<ProcessNode>> node = liveProcessNode(sourceProcessAuditToken, sourceProcessImage, reading);
    // The application's token is read only where it names another process: on Linux it is the
    // process's own, and read again without the image that opened the flow it would give the one
    // the process runs now.
    if (!node && sourceAppAuditToken != sourceProcessAuditToken)
        node = liveProcessNode(sourceAppAuditToken, std::nullopt, reading);
    if (!node) return {};
    return withLiveAncestors(graph, std::move(*node), reading);
}

std::optional<ProcessAttribution::ProcessKey> ProcessAttribution::processKeyOf(const std::optional<AuditToken>& token) {
    if (!token) return std::nullopt;
    const AuditTokenComponents components = decodeAuditTokenComponents(*token);
    if (static_cast<std::int32_t>(components.pid) <= 0) return std::nullopt;
    return ProcessKey{components.pid, components.pidVersion};
}

std::optional<ProcessAttribution::ProcessKey> ProcessAttribution::runningProcess(pid_t pid) const {
    if (pid <= 0) return std::nullopt;
    const std::unique_ptr<platform::ProcessHandle> process = processTable_->open(pid);
    const auto startTime = process ? process->startTimeTicks() : std::nullopt;
    if (!startTime) return std::nullopt;
    return ProcessKey{static_cast<std::uint32_t>(pid), platform::pidVersionOfStartTime(*startTime)};
}

ProcessGraphCorrelation ProcessAttribution::withLiveAncestors(const IndexedProcessGraph* graph,
                                                              Shared<ProcessNode> node, LiveReading& reading) {
    ProcessGraphCorrelation correlation{std::move(node), {}};
    std::vector<Shared<ProcessNode>>& chain = correlation.ancestorChain;
    const auto cut = [&correlation](AncestorChainCut why) {
        correlation.ancestorChainCut = why;
        return std::move(correlation);
    };
    std::optional<AuditToken> next = correlation.matchedProcessNode->get().parentAuditToken;
    // The nearest process of the chain so far, which its parent must not be younger than: the pid
    // its parent had may have been given to a process started since, which is no ancestor of it.
    const ProcessIdentity* younger = &correlation.matchedProcessNode->get().identity;
    for (std::size_t readLive = 0;; ++readLive) {
        const auto process = processKeyOf(next);
        if (!process) return correlation;
        if (readLive == liveAncestorLimit) return cut(AncestorChainCut::depthLimit);
        if (graph != nullptr) {
            ProcessGraphCorrelation held = graph->correlateProcess(process->pid, process->pidVersion);
            if (held.matchedProcessNode && describesRunningImage(*held.matchedProcessNode)) {
                // The graph's start times are the observer's reckoning: the tokens' start ticks (their
                // low 32 bits, which wrap only after some 497 days up), read alike by both, compare.
                if (process->pidVersion > decodeAuditTokenComponents(younger->auditToken).pidVersion)
                    return cut(AncestorChainCut::parentGone);
                chain.reserve(chain.size() + held.ancestorChain.size() + 1);
                chain.push_back(std::move(*held.matchedProcessNode));
                for (auto& ancestor : held.ancestorChain) chain.push_back(std::move(ancestor));
                return correlation;
            }
        }
        const std::size_t lateBefore = reading.lateReads;
        std::optional<Shared<ProcessNode>> ancestor = liveAncestor(*process, *next, reading);
        if (!ancestor)
            return cut(reading.lateReads > lateBefore ? AncestorChainCut::lateRead : AncestorChainCut::parentGone);
        if (younger->launchTime < ancestor->get().identity.launchTime) return cut(AncestorChainCut::parentGone);
        next = ancestor->get().parentAuditToken;
        chain.push_back(std::move(*ancestor));
        younger = &chain.back()->identity;
    }
}

std::optional<Shared<ProcessNode>> ProcessAttribution::liveAncestor(const ProcessKey& process, const AuditToken& token,
                                                                    LiveReading& reading) {
    const std::uint64_t slot = std::uint64_t{process.pid} << 32u | process.pidVersion;
    std::optional<KeptAncestor> kept;
    {
        std::lock_guard guard(liveMutex_);
        kept = liveAncestors_.find(slot);
    }
    if (kept) {
        // Through the handle kept with the node: a start time read after the image says that the pid
        // still named the process the node was read from.
        const std::optional<platform::ProcExecutableFile> running = kept->process->executableFile();
        const auto startTime = kept->process->startTimeTicks();
        if (!startTime || platform::pidVersionOfStartTime(*startTime) != process.pidVersion) return std::nullopt;
        if (runsImageOf(running ? &*running : nullptr, kept->node)) return kept->node;
    }
    // Kept ancestors are checked past the line too: that takes two system calls, and no read.
    if (clock_.monotonicNow() >= reading.ancestorsDeadline) {
        ++reading.lateReads;
        return std::nullopt;
    }
    std::optional<Shared<ProcessNode>> node = liveProcessNode(token, std::nullopt, reading, true);
    if (!node) return std::nullopt;
    std::shared_ptr<const platform::ProcessHandle> handle = processTable_->open(static_cast<pid_t>(process.pid));
    const auto startTime = handle ? handle->startTimeTicks() : std::nullopt;
    // Kept only with a handle of the very process it was read from.
    if (!startTime || platform::pidVersionOfStartTime(*startTime) != process.pidVersion) return node;
    const std::size_t bytes = keptBytes(node->get());
    std::vector<KeptAncestor> gone;
    std::lock_guard guard(liveMutex_);
    gone = liveAncestors_.keep(slot, KeptAncestor{*node, std::move(handle)}, bytes);
    return node;
}

std::optional<ProcessNode> ProcessAttribution::liveProcessNode(const std::optional<AuditToken>& auditToken) const {
    LiveReading reading = startLiveReading();
    auto node = liveProcessNode(auditToken, std::nullopt, reading);
    if (!node) return std::nullopt;
    return node->get();
}

std::optional<Shared<ProcessNode>> ProcessAttribution::liveProcessNode(const std::optional<AuditToken>& auditToken,
                                                                       const std::optional<SourceImage>& sourceImage,
                                                                       LiveReading& reading, bool ancestor) const {
    if (!auditToken) return std::nullopt;
    const AuditTokenComponents components = decodeAuditTokenComponents(*auditToken);
    if (static_cast<std::int32_t>(components.pid) <= 0) return std::nullopt;

    LiveProcessReads::Outcome read =
        liveReads_.read(*auditToken, ancestor ? reading.ancestorsDeadline : reading.deadline,
                        ancestor ? liveAncestorReadDeadline : liveReadDeadline,
                        [sources = liveSources_, token = *auditToken] { return readRunningNode(sources, token); });
    if (!read.inTime) ++reading.lateReads;
    if (read.refused) ++reading.refusedReads;
    std::optional<Shared<ProcessNode>>& running = read.node;
    if (!running) return std::nullopt;
    const Text& path = running->get().identity.executablePath;
    if (!sourceImage) {
        if (path.empty()) return std::nullopt;
        return running;
    }
    const auto image = imageAtGeneration(components, *sourceImage);
    if (!image) return std::nullopt;
    Text imagePath(repairUtf8(image->executablePath));
    // The hash read with that image, not the one read now, which is a later image's after an exec.
    std::optional<Text> imageHash =
        ObservedProcessNode::codeDirectoryHash(platform::codeDirectoryHashStandIn(image->file));
    if (imagePath == path && imageHash == running->get().identity.cdHash) return running;
    ProcessNode node = running->get();
    node.identity.cdHash = std::move(imageHash);
    if (imagePath == path) return node;
    // Exec'd since it opened the flow: its arguments and script are the later image's. The earlier
    // image's bundle is looked up on a reader, as the process was read: the walk to it may wait on a
    // file system a user serves.
    node.identity.executablePath = std::move(imagePath);
    node.identity.argv.clear();
    node.identity.scriptPath.reset();
    node.tags.clear();
    LiveProcessReads::Outcome earlier = liveReads_.read(
        *auditToken, ancestor ? reading.ancestorsDeadline : reading.deadline,
        ancestor ? liveAncestorReadDeadline : liveReadDeadline,
        [sources = liveSources_, node = std::move(node), executable = image->executablePath]() mutable {
            node.identity.bundleID = enclosingBundleIdentifier(sources, executable);
            return LiveProcessReads::Node(ObservedProcessNode::tagged(node, sources.processTagger));
        },
        sourceImage->execGeneration);
    if (!earlier.inTime) ++reading.lateReads;
    if (earlier.refused) ++reading.refusedReads;
    return std::move(earlier.node);
}

std::optional<Shared<ProcessNode>> ProcessAttribution::readRunningNode(const LiveSources& sources,
                                                                       const AuditToken& token) {
    const AuditTokenComponents components = decodeAuditTokenComponents(token);
    const auto pid = static_cast<pid_t>(components.pid);
    // Read through the process's own directory, start time included: the pid version tells whether
    // all of it is the token's process.
    const std::optional<platform::EndpointSecurityExecEvent> described = sources.processTable->describe(pid);
    if (!described) return std::nullopt;
    const auto describedToken = platform::ProcessAuditToken::fromBytes(described->target.auditToken);
    if (!describedToken || describedToken->pidVersion != components.pidVersion) return std::nullopt;
    const platform::EndpointSecurityProcess& record = described->target;
    std::optional<std::string> path;
    if (record.executable) path = record.executable->path.data;

    ProcessNode node = ObservedProcessNode::untagged(
        record, sources.clock->now(), platform::linuxEndpointSecurityMessageVersion,
        ObservedProcessNode::execArguments(*described), ObservedProcessNode::nonEmptyPath(described->cwd),
        ObservedProcessNode::nonEmptyPath(described->script));
    node.identity.pid = pid;
    node.identity.auditToken = token;
    // Repaired rather than dropped: the path is what decides the flow.
    node.identity.executablePath = path ? Text(repairUtf8(*path)) : Text();
    if (path && !path->empty()) node.identity.bundleID = enclosingBundleIdentifier(sources, *path);
    return ObservedProcessNode::tagged(node, sources.processTagger);
}

std::optional<Text> ProcessAttribution::enclosingBundleIdentifier(const LiveSources& sources,
                                                                  const std::string& executable) {
    // Nothing signs a bundle here: its identity, which rules of the built-in allowlist trust, counts
    // only where no user but root can have made or changed it.
    if (const auto bundle = enclosingBundleURL(executable)) {
        if (auto identifier = sources.bundleInformation->rootProtectedBundleIdentifier(*bundle))
            return Text(std::move(*identifier));
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> ProcessAttribution::enclosingBundleURL(const std::filesystem::path& executable) {
    std::filesystem::path candidate = executable.parent_path();
    while (!candidate.empty() && candidate != candidate.root_path()) {
        const std::string extension = asciiLowercase(candidate.extension().string());
        if (extension == ".app" || extension == ".appex" || extension == ".xpc") return candidate;
        std::filesystem::path parent = candidate.parent_path();
        if (parent == candidate) break;
        candidate = std::move(parent);
    }
    return std::nullopt;
}

}  // namespace corvagate

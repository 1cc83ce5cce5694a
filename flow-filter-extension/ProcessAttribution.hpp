#pragma once

// Which process opened a flow, and its ancestors. The flow's process token is looked up in the
// process graph the observer writes: its root-only copy (/run/corvagate/ProcessGraphSnapshot.json,
// never the shared container's copy, which the desktop user's programs can rewrite) or the graph in
// the vendor configuration, whichever was generated later (the file on a tie). Without a node for
// the token, the process is read live by pid, as the observer would read it, and so are its
// ancestors up to the first one the graph holds: a program started moments ago (a script, a build
// tool) connects long before the observer's next graph reaches the filter.
//
// Both graphs are read for every flow, but a graph is decoded and indexed only when its source
// changed: the file when its identity changes (the observer replaces it by rename; with a graph
// decoder, away from the flows, which keep the version held meanwhile), the vendor graph when its
// text changes. The file's verified directory stays open while it is still the one at its
// path, so an unchanged file costs two stats per flow. Thread-safe: flows are attributed on several
// threads at once.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core-models/ProcessIdentity.hpp"
#include "core-models/ProcessNode.hpp"
#include "flow-filter-extension/LeastRecentlyUsedCache.hpp"
#include "flow-filter-extension/LiveProcessReads.hpp"
#include "flow-filter-extension/ProcessImageCache.hpp"
#include "foundation/Dates.hpp"
#include "foundation/Shared.hpp"
#include "foundation/Uuid.hpp"
#include "ipc-contracts/CorvaGateFilterVendorConfiguration.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/FileSystem.hpp"
#include "platform/base/WorkerThreads.hpp"
#include "platform/content-filter/NetworkFilter.hpp"
#include "platform/process/ProcessTable.hpp"
#include "platform/system/BundleInformation.hpp"
#include "process-graph/ProcessGraphSnapshot.hpp"
#include "process-graph/ProcessGraphStore.hpp"
#include "process-tagging/ProcessTagger.hpp"
#include "storage/CachedDocument.hpp"
#include "storage/VerifiedDirectory.hpp"
#include "support-diagnostics/CorvaGateLogger.hpp"

namespace corvagate {

// Words 5 and 7 of a 32-byte audit token (little-endian); a shorter token gives 0 and 0, bytes
// after the first 32 are ignored.
struct AuditTokenComponents {
    std::uint32_t pid = 0;
    std::uint32_t pidVersion = 0;

    friend bool operator==(const AuditTokenComponents&, const AuditTokenComponents&) = default;
};
AuditTokenComponents decodeAuditTokenComponents(const AuditToken& token);

// "<standard Base64> pid=<pid> pidversion=<pid version>".
std::string describeAuditToken(const AuditToken& token);

// A decoded process graph with what each flow asks of it made once: the nodes keyed by token, each
// node's parent and the length of its ancestor chain, and the candidate list of the
// correlation-miss line. The correlations it gives share its nodes, so a flow takes them by
// reference count rather than copying them.
struct IndexedProcessGraph {
    Timestamp generatedAt{};
    std::size_t nodeCount = 0;
    std::string missCandidates;

    // The nodes are keyed in list order, a later node with the same token winning, as in
    // ProcessGraphStore.
    explicit IndexedProcessGraph(ProcessGraphSnapshotEnvelope envelope);

    // What ProcessGraphStore::correlate gives, with the chain followed by links made once instead of
    // a look-up per ancestor on every flow.
    ProcessGraphCorrelation correlate(const std::optional<AuditToken>& sourceProcessAuditToken) const;
    // The same for the node whose token has this pid and pid version (words 5 and 7), the rest of
    // its token unknown: how a process the graph does not hold yet finds its parent.
    ProcessGraphCorrelation correlateProcess(std::uint32_t pid, std::uint32_t pidVersion) const;

private:
    static constexpr std::uint32_t noParent = ~std::uint32_t{0};
    struct Link {
        Shared<ProcessNode> node;
        std::uint32_t parent;         // the stored node of the parent token, or noParent
        std::uint32_t ancestorCount;  // how long the node's ancestor chain is
    };
    void link();
    ProcessGraphCorrelation correlateLink(std::uint32_t index) const;

    std::vector<Link> links_;
    // By pid (high word) and pid version (low word).
    std::unordered_map<std::uint64_t, std::uint32_t> linkByProcess_;
    // Keys are the bytes of the nodes' own tokens, which their shared storage keeps in place.
    std::unordered_map<std::string_view, std::uint32_t> linkByToken_;
};

class ProcessAttribution {
public:
    using SourceImage = platform::NetworkFilterSourceImage;

    // The miss line names at most this many nodes, the most recently launched.
    static constexpr std::size_t missLineCandidateLimit = 20;
    static constexpr platform::Duration missLineInterval = std::chrono::seconds(1);

    struct Options {
        // The directory of the observer's root-only copy of the process graph; tests point it elsewhere.
        std::optional<DirectoryLocation> processGraphSnapshotDirectory = DirectoryLocation{"/run", {"corvagate"}};
        // Unset: the real ones. They must outlive the attribution.
        platform::FileSystem* fileSystem = nullptr;
        const platform::ProcessTable* processTable = nullptr;
        const platform::BundleInformation* bundleInformation = nullptr;
        // The graph file is looked at no more than once per interval (zero: at every flow).
        platform::Duration graphRecheckInterval = platform::Duration::zero();
        // Where a new version of the graph file is decoded while flows go on with the version held.
        // Unset: on the flow's thread, which waits for it. Must outlive the attribution.
        platform::WorkerThreads* graphDecoder = nullptr;
        // Where processes are read live, and how many at once (LiveProcessReads.hpp). Unset readers:
        // on the flow's thread, which waits for each read however long it takes. The readers, the
        // process table, the bundle information and the clock must outlive every read, which may
        // outlive the attribution.
        LiveProcessReads::Options liveReads{};
        // Set: live reads go to these readers, under the budget they share with the rest of the
        // program (the host's scans of /proc), and liveReads is not used. Must outlive every read.
        platform::BudgetedReads* sharedReads = nullptr;
    };
    // One read of the vendor configuration, shared rather than copied; null reads as no configuration.
    using VendorConfigurationSource =
        std::function<std::shared_ptr<const CorvaGateFilterVendorConfiguration::Dictionary>()>;

    // The logger must outlive the attribution, the clock every live read it started as well.
    ProcessAttribution(Options options, VendorConfigurationSource vendorConfiguration, const Logger& logger,
                       platform::Clock& clock);
    ProcessAttribution(const ProcessAttribution&) = delete;
    ProcessAttribution& operator=(const ProcessAttribution&) = delete;
    // Waits for a graph decoding under way.
    ~ProcessAttribution();

    // The node of the process token in the current graph with its ancestors, else the live node of
    // the process token, else of the application token. A graph node is taken only while its pid
    // still runs the image it names; after an exec the live node stands in for it, with the graph's
    // ancestors. A live node of a process the graph does not hold yet gets live ancestors, nearest
    // first, up to the first one the graph holds while that still runs the image the graph names,
    // whose graph ancestors follow; at most liveAncestorLimit are read live, and an ancestor gone
    // meanwhile, or started after the process it is the parent of (its pid given again), ends the
    // chain. A chain that stops so before a parent it names, at the limit or at the line of its
    // reads, says why (ancestorChainCut); one the graph gives is whole as far as the graph goes.
    // Without either token nothing is read. The application token is read only where it names
    // another process than the process token (on Linux it never does).
    //
    // With the image the process ran when it opened the flow (the kernel's record: its exec
    // generation and executable file), "its image" is that one: a graph node describes it when the
    // node names the recorded file, and a live node is made of it only from an image read while the
    // process still ran that file (read once per process image, ProcessImageCache.hpp, and kept), so
    // that a flow the process opened before an exec keeps the image that opened it, and a process
    // that exec'd before it was read has no node: never the later image. Without a record, the image
    // the pid runs now, looked at for every flow.
    ProcessGraphCorrelation currentProcessCorrelation(const std::optional<AuditToken>& sourceProcessAuditToken,
                                                      const std::optional<AuditToken>& sourceAppAuditToken,
                                                      std::optional<SourceImage> sourceProcessImage = {});

    // A flow that can wait for its process without holding a thread: the host holds it paused, and
    // `resume` hands it over again (cheap, from any thread, harmless once the flow is decided).
    struct FlowWaiting {
        Uuid flow;
        std::function<void()> resume;
    };
    // What currentProcessCorrelation gives, or a pause for a flow that can wait so: it asks again
    // once resumed, at the latest when the pause is over. Such a flow waits
    //  - while another flow of its process reads that process live: one read of a new program
    //    serves every flow of its burst, however many, and none of them holds a thread meanwhile;
    //  - while the reads it needs are refused for want of room (BudgetedReads' shares), until a
    //    read or a wait ends;
    //  - for a process that was gone, or in its exit, by the time its flow was read (a program that
    //    sends and exits at once), until a newer graph from the observer, which keeps exited
    //    processes, holds it;
    //  - for a process started moments ago, read live, whose arguments show that it runs a script
    //    one of `scriptPathSuffixes` names, until a newer graph holds it: only the observer's record
    //    of an exec names a script, and a rule on it decides the flow;
    // the last two also while the first graph since the start is being read, as they would once it
    // is: the first flows after a start are no different from the later ones. The first two for at
    // most liveReadDeadline from its first pause, the last two for at most
    // graphWaitLimit (a script's, also no longer than graphWaitLimit from its process's start). Past
    // them, or when the host can hold no more of its flows, it gets what is known, as
    // currentProcessCorrelation gives it.
    struct Attribution {
        ProcessGraphCorrelation correlation;
        std::optional<platform::Duration> pause;
    };
    // The suffixes the rules in force name scripts by (scriptPathSuffix): asked for only by a flow
    // that may wait for its script, once the rest says it might.
    using ScriptPathSuffixes = std::function<std::span<const Text>()>;
    Attribution attribute(const std::optional<AuditToken>& sourceProcessAuditToken,
                          const std::optional<AuditToken>& sourceAppAuditToken,
                          std::optional<SourceImage> sourceProcessImage, const FlowWaiting* waiting,
                          const ScriptPathSuffixes& scriptPathSuffixes = {});
    // How long a flow whose process was gone waits for the observer's graph to hold it: the observer
    // writes at most a quarter of a second after an event, and the graph is looked at ten times a
    // second and decoded away from the flows.
    static constexpr platform::Duration graphWaitLimit = std::chrono::seconds(3);
    // Flows waiting at once, at most (the host holds fewer): past it a flow does not wait.
    static constexpr std::size_t waitingFlowLimit = 8192;

    // The later of the file and vendor graphs (the file on a tie); nothing without either.
    std::shared_ptr<const IndexedProcessGraph> currentProcessGraphSnapshot();
    // The file's graph; nothing when it is missing, has no nodes, or cannot be read (logged). With a
    // graph decoder, the version held: a newer file is decoded on the decoder, and flows take it
    // once it is ready.
    std::shared_ptr<const IndexedProcessGraph> currentFileProcessGraphSnapshot();
    // The vendor configuration's graph, even without nodes; nothing when there is none or it does
    // not decode (logged).
    std::shared_ptr<const IndexedProcessGraph> currentVendorProcessGraphSnapshot();

    static std::optional<ProcessGraphSnapshotEnvelope> decodeProcessGraphSnapshot(std::string_view json);
    std::string processGraphSnapshotLoadDiagnosticPrefix() const;
    const std::optional<std::filesystem::path>& processGraphSnapshotURL() const noexcept;

    // The live node of the process token, else of the application token, with live ancestors as
    // when no graph holds any of them.
    ProcessGraphCorrelation liveProcessCorrelation(const std::optional<AuditToken>& sourceProcessAuditToken,
                                                   const std::optional<AuditToken>& sourceAppAuditToken,
                                                   std::optional<SourceImage> sourceProcessImage = {});
    // The process the token names, as the system shows it now: the node the observer makes of an
    // exec of it (ObservedProcessNode.hpp: arguments, working directory, terminal, its parent's
    // token, start time, tags), keyed by the token, with the identifier of its enclosing bundle when
    // only root can change that bundle (BundleInformation::rootProtectedBundleIdentifier).
    // Nothing when the pid is not positive, the process is gone, the start time read with it does
    // not give the token's pid version (the pid may have been reused), it has no executable path, or
    // it was not read by the deadline.
    std::optional<ProcessNode> liveProcessNode(const std::optional<AuditToken>& auditToken) const;
    // Ancestors read live for one flow, at most; a deeper chain ends there.
    static constexpr std::size_t liveAncestorLimit = 32;
    // How long a flow waits for the live read of its own process: past it the flow is decided
    // without one, and the read goes on without it. A read takes well under a millisecond on an idle
    // machine, but it is handed to a reader and back, and on a busy one each hand-over waits for a
    // CPU: with six busy programs on each of two CPUs, one read took 5 to 80 ms, so a line much
    // nearer would leave flows of ordinary programs without their process. A program whose
    // connection waited this long has not yet sent its first packet again (TCP does after a second).
    static constexpr platform::Duration liveReadDeadline = std::chrono::milliseconds(500);
    // How long, from its first live read, a flow goes on reading ancestors that no cache holds: past
    // it the flow is decided with the chain read so far. Up to 32 of them are read one after another,
    // each one hand-over: given the whole line above, another user's deep trees of new processes
    // kept every worker waiting on them, and the connections of other programs waited a second.
    static constexpr platform::Duration liveAncestorReadDeadline = std::chrono::milliseconds(50);

    // The innermost directory above the executable whose extension is app, appex or xpc (any case).
    static std::optional<std::filesystem::path> enclosingBundleURL(const std::filesystem::path& executable);

private:
    // The live reads of one flow: their deadlines, and how many of them did not come by their own
    // (then the chain is not kept, so that the process's next flow reads on).
    struct LiveReading {
        platform::MonotonicTime deadline{};
        platform::MonotonicTime ancestorsDeadline{};
        std::size_t lateReads = 0;
        // Reads refused for want of room (counted among the late ones too).
        std::size_t refusedReads = 0;
        // Set: the flow may wait paused for another flow that reads its process.
        const FlowWaiting* waiting = nullptr;
        // The flow waits for another flow's read of its process, whose gate it joined.
        bool waitsForGate = false;
        // The gate of the process this flow reads, while it holds it (releaseGate lets it go).
        std::optional<std::string> heldGate;
    };
    // Before a flow reads its own process live: true when it may read now, holding the process's
    // gate if it was free; false when another flow holds it and this one waits for that one, its
    // resume kept with the gate (reading.waitsForGate).
    bool enterGate(const std::string& key, LiveReading& reading);
    // Lets go of the gate the flow holds, resuming the flows that wait for it; with what it found,
    // theirs to take, each once, when they ask again for the same image (its exec generation).
    void releaseGate(LiveReading& reading, const ProcessGraphCorrelation* found,
                     std::optional<std::uint64_t> generation);
    void forgetWait(const Uuid& flow);
    static std::optional<std::uint64_t> generationOf(const std::optional<SourceImage>& image);
    // The correlation of the tokens, reading live as `reading` lets it.
    ProcessGraphCorrelation correlation(const std::optional<AuditToken>& sourceProcessAuditToken,
                                        const std::optional<AuditToken>& sourceAppAuditToken,
                                        std::optional<SourceImage> sourceProcessImage, LiveReading& reading);
    // Whether the process the token names has ended (its pid is gone, or names a later process) or,
    // where the image that opened the flow ran a file, is ending: it runs no image any more, in its
    // exit or a zombie not reaped yet.
    bool processGone(const std::optional<AuditToken>& token, bool ranAFile) const;
    // Whether the flow's process waits for the graph to name its script: its node `found`, read live
    // without one, is of a process started less than graphWaitLimit ago whose arguments name a script
    // that ends with one of the suffixes, and the observer's graph, which runs, does not hold it yet.
    bool awaitsScript(const ProcessGraphCorrelation& found, const std::optional<AuditToken>& sourceProcessAuditToken,
                      const std::optional<SourceImage>& sourceProcessImage,
                      const ScriptPathSuffixes& scriptPathSuffixes);
    // What a live read uses: held by the read, which may outlast the attribution.
    struct LiveSources {
        const platform::ProcessTable* processTable;
        const platform::BundleInformation* bundleInformation;
        const platform::Clock* clock;
        ProcessTagger processTagger;
    };
    LiveReading startLiveReading() const {
        const platform::MonotonicTime now = clock_.monotonicNow();
        LiveReading reading;
        reading.deadline = now + liveReadDeadline;
        reading.ancestorsDeadline = now + liveAncestorReadDeadline;
        return reading;
    }
    // The node of the token's process as it runs now (its executable path empty when it has none).
    static std::optional<Shared<ProcessNode>> readRunningNode(const LiveSources& sources, const AuditToken& token);
    // The identifier of the bundle enclosing the executable, when only root can change that bundle.
    // Its walk may wait as long as a user's FUSE server likes: only ever run on a reader.
    static std::optional<Text> enclosingBundleIdentifier(const LiveSources& sources, const std::string& executable);
    // The process's node, read on a reader by the flow's deadline (its ancestors' for an ancestor).
    // With the image that opened the flow, the node is that image's (imageAtGeneration; none
    // without it); when the process has exec'd since, what was read of it describes the later image,
    // and only what an exec keeps is taken from it: that image's bundle is looked up on a reader too,
    // by the same deadline.
    std::optional<Shared<ProcessNode>> liveProcessNode(const std::optional<AuditToken>& auditToken,
                                                       const std::optional<SourceImage>& sourceImage,
                                                       LiveReading& reading, bool ancestor = false) const;
    // A process by its pid and the pid version of its start time.
    struct ProcessKey {
        std::uint32_t pid = 0;
        std::uint32_t pidVersion = 0;

        friend bool operator==(const ProcessKey&, const ProcessKey&) = default;
    };
    // The process a token names; none for a pid that is not positive.
    static std::optional<ProcessKey> processKeyOf(const std::optional<AuditToken>& token);
    // The live node of the process token, else of the application token, with its ancestors
    // (`graph` null: all of them live).
    ProcessGraphCorrelation liveProcessCorrelation(const IndexedProcessGraph* graph,
                                                   const std::optional<AuditToken>& sourceProcessAuditToken,
                                                   const std::optional<AuditToken>& sourceAppAuditToken,
                                                   const std::optional<SourceImage>& sourceProcessImage,
                                                   LiveReading& reading);
    // The running process of the pid, by its start time; none when it is gone.
    std::optional<ProcessKey> runningProcess(pid_t pid) const;
    // `node` (read live) with the chain that starts at its parent, as currentProcessCorrelation
    // tells; it ends before a parent that started after its child (a pid given again), and at the
    // deadline where it got to, and says why where it stops before a parent it names.
    ProcessGraphCorrelation withLiveAncestors(const IndexedProcessGraph* graph, Shared<ProcessNode> node,
                                              LiveReading& reading);
    // The live node of an ancestor, kept per process while it runs the image it was read with;
    // none once it is gone or when it was not read by the deadline.
    std::optional<Shared<ProcessNode>> liveAncestor(const ProcessKey& process, const AuditToken& token,
                                                    LiveReading& reading);
    std::shared_ptr<const IndexedProcessGraph> loadFileProcessGraph();
    // Whether a flow can wait for the observer's graph to hold its process: the file's graph is
    // there, or its first version since the start is still being read (the decoder reads it once a
    // flow asks for it). Once read, no graph means no observer, and nothing to wait for.
    bool graphMayCome();
    // The correlation kept for the process token (key: its bytes) with `graph`, while its node
    // still names the image; and keeping one.
    std::optional<ProcessGraphCorrelation> keptCorrelation(const std::string& key,
                                                           const std::shared_ptr<const IndexedProcessGraph>& graph,
                                                           const AuditToken& token,
                                                           const std::optional<SourceImage>& sourceProcessImage);
    void keep(const std::string& key, const std::shared_ptr<const IndexedProcessGraph>& graph,
              const ProcessGraphCorrelation& correlation);
    // The live correlation of the tokens against `graph` (none: without ancestors), kept per process
    // token while its node still names the running image. A newer graph gives the kept node the
    // ancestors its parent has there, without a new lookup of the process, while that parent runs.
    ProcessGraphCorrelation keptLiveCorrelation(const std::shared_ptr<const IndexedProcessGraph>& graph,
                                                const std::optional<AuditToken>& sourceProcessAuditToken,
                                                const std::optional<AuditToken>& sourceAppAuditToken,
                                                const std::optional<SourceImage>& sourceProcessImage,
                                                LiveReading& reading);
    // Whether the pid of the node (found by the flow's token) still runs the image the node names,
    // its executable file (device and inode) the one the node's code-directory hash names; a process
    // that exec'd since the graph was written does not. Without the image that opened the flow, one
    // stat; with it, whether the node names the file that image ran (by an image read once and kept
    // where the file system's stat reports other numbers than the kernel recorded).
    bool describesRunningImage(const ProcessNode& node, const std::optional<SourceImage>& sourceImage = {}) const;
    // Whether the executable file of an image read of the node's process (none: the process has
    // none left) is the one the node names.
    static bool runsImageOf(const platform::ProcExecutableFile* running, const ProcessNode& node);
    // The image the process of `token` ran at the source image's exec generation: kept, or read now
    // and kept when its start time gives the token's pid version before and after the read and its
    // file is the one the kernel recorded; nothing when it is not (it has exec'd since), the process
    // has no image or no path here, or the record names no file. Read through a handle opened only
    // if nothing is kept.
    ProcessImageCache::Image imageAtGeneration(const AuditTokenComponents& token, const SourceImage& sourceImage) const;
    void logCorrelationMiss(const AuditToken& token, const IndexedProcessGraph& graph);

    platform::FileSystem* fileSystem_;
    const platform::ProcessTable* processTable_;
    const platform::BundleInformation* bundleInformation_;
    VendorConfigurationSource vendorConfiguration_;
    const Logger& logger_;
    const platform::Clock& clock_;
    LiveSources liveSources_;
    CachedDocument<IndexedProcessGraph> fileGraph_;

    std::mutex vendorGraphMutex_;
    // The configuration the vendor graph was last decoded from, kept so that the same unchanged
    // object is recognised without comparing its text; then the text, for a new object.
    std::shared_ptr<const CorvaGateFilterVendorConfiguration::Dictionary> vendorGraphSource_;
    std::optional<std::string> vendorGraphText_;
    std::shared_ptr<const IndexedProcessGraph> vendorGraph_;

    platform::WorkerThreads* graphDecoder_;
    platform::Duration graphRecheckInterval_;
    std::mutex heldGraphMutex_;
    std::condition_variable graphDecoded_;
    std::shared_ptr<const IndexedProcessGraph> heldGraph_;      // guarded by heldGraphMutex_
    bool decoding_ = false;                                     // guarded by heldGraphMutex_
    bool graphRead_ = false;                                    // guarded by heldGraphMutex_
    std::optional<platform::MonotonicTime> lastDecodePlanned_;  // guarded by heldGraphMutex_

    // Live correlations by process token, each with the graph it was made with: a process the graph
    // does not hold keeps its node (checked against its running image, as a graph node is) instead
    // of a lookup for every flow, and its ancestors until the graph changes. Ancestors read live are
    // kept by process, so that the processes a script or build tool starts one after another read
    // only themselves. Each cache lets go of its least recently used entry first, past a number of
    // entries or of the bytes their nodes hold, so that the processes of a busy program stay while
    // others pass through. Only look-ups and stores run under the lock; /proc is read, and what a
    // cache lets go of is freed, outside it.
    struct LiveEntry {
        // Not kept alive by the entry: the version a process's entry last saw would otherwise be
        // freed by its next flow, on the verdict's path, instead of where the decoder replaces it.
        std::weak_ptr<const IndexedProcessGraph> graph;
        ProcessGraphCorrelation correlation;
    };
    static constexpr std::size_t liveEntryLimit = 256;
    static constexpr std::size_t liveByteLimit = 16 * 1024 * 1024;
    std::mutex liveMutex_;
    LeastRecentlyUsedCache<std::string, LiveEntry> liveEntries_{liveEntryLimit,
                                                                liveByteLimit};  // guarded by liveMutex_
    // An ancestor's node with a handle of its process, through which it is checked at every flow
    // (it keeps one descriptor open).
    struct KeptAncestor {
        Shared<ProcessNode> node;
        std::shared_ptr<const platform::ProcessHandle> process;
    };
    // By pid (high word) and pid version (low word).
    LeastRecentlyUsedCache<std::uint64_t, KeptAncestor> liveAncestors_{liveEntryLimit,
                                                                       liveByteLimit};  // guarded by liveMutex_
    mutable LiveProcessReads liveReads_;

    // Processes being read live for a flow (by process token), each with the flows that wait for it
    // and their resumes; what the flow that read one found, for those flows to take; and when each
    // waiting flow first paused. So one read serves a burst whatever its reads gave: the flows after
    // the first do not read again, one after another, a process whose chain was cut.
    struct Published {
        ProcessGraphCorrelation correlation;
        std::optional<std::uint64_t> execGeneration;
        std::unordered_set<Uuid> mayTake;
        platform::MonotonicTime at{};
    };
    std::mutex waitMutex_;
    std::unordered_map<std::string, std::vector<std::pair<Uuid, std::function<void()>>>>
        gates_;                                                       // guarded by waitMutex_
    std::unordered_map<std::string, Published> published_;            // guarded by waitMutex_
    std::unordered_map<Uuid, platform::MonotonicTime> waitingSince_;  // guarded by waitMutex_
    // Resumes of the flows waiting for a newer graph, one each, called once one is decoded.
    std::unordered_map<Uuid, std::function<void()>> graphWaiters_;  // guarded by heldGraphMutex_

    mutable ProcessImageCache images_;

    std::mutex missLineMutex_;
    std::optional<platform::MonotonicTime> lastMissLine_;
    std::size_t suppressedMissLines_ = 0;
};

}  // namespace corvagate

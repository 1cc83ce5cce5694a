#pragma once

// The content filter's platform: a host that hands every new network flow to one data provider for
// a verdict, passes on flow reports, and starts and stops the provider.
//
// The host makes the provider through a factory that receives the host's services (the current
// filter configuration, applying filter settings), then calls startFilter. The provider applies
// settings whose default action is filterData; from then on every new TCP or UDP flow reaches
// handleNewFlow, on one of the host's worker threads, several at once. handleNewFlow decides
// synchronously and may block (for as long as a prompt takes): other flows go on meanwhile. Flow
// reports follow verdicts that asked for them. stopFilter comes last, with a reason.
//
// A flow the host marks pausable may be paused instead: the provider waits for something without
// holding the host's thread (the process of the flow, which another flow of the same process is
// finding out), the host holds the flow and hands it to handleNewFlow again once the provider
// resumes it, and at the latest once the pause's time is up. A paused flow's packet waits for its
// verdict meanwhile.
//
// LinuxNetworkFilterHost (LinuxNetworkFilterHost.hpp) takes its flows from netfilter;
// ScriptedNetworkFilterHost (ScriptedNetworkFilterHost.hpp) plays flows a test scripts.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "foundation/Uuid.hpp"
#include "platform/base/PropertyListValue.hpp"

namespace corvagate::platform {

// Why the provider is stopped. Values other than the listed ones may arrive.
enum class NetworkFilterStopReason : int {
    none = 0,
    userInitiated = 1,
    providerFailed = 2,
    noNetworkAvailable = 3,
    unrecoverableNetworkChange = 4,
    providerDisabled = 5,
    authenticationCanceled = 6,
    configurationFailed = 7,
    idleTimeout = 8,
    configurationDisabled = 9,
    configurationRemoved = 10,
    superseded = 11,
    userLogout = 12,
    userSwitch = 13,
    connectionFailed = 14,
    sleep = 15,
    appUpdate = 16,
    internalError = 17,
};

// What a filter does with a flow: the default action of filter settings and the action of a
// report. filterData hands the flow to the provider. Values other than the listed ones may arrive
// in a report.
enum class NetworkFilterAction : int {
    allow = 1,
    drop = 2,
    remediate = 3,
    filterData = 4,
};

// Values other than the listed ones may arrive.
enum class NetworkFilterReportEvent : int {
    newFlow = 1,
    dataDecision = 2,
    flowClosed = 3,
    statistics = 4,
};

enum class NetworkFilterReportFrequency : int {
    none = 0,
    low = 1,
    medium = 2,
    high = 3,
};

// Values other than the listed ones may arrive; the host gives only inbound and outbound.
enum class NetworkFilterFlowDirection : int {
    any = 0,
    inbound = 1,
    outbound = 2,
};

// Standard protocol numbers of socket flows.
inline constexpr int networkFilterProtocolTCP = 6;
inline constexpr int networkFilterProtocolUDP = 17;
// Linux's own: UDP with a checksum that may cover only part of the datagram.
inline constexpr int networkFilterProtocolUDPLite = 136;

struct NetworkFilterError {
    enum class Code : int {
        unsupportedSettings = 1,  // the host cannot apply these settings
        installationFailed = 2,   // the host could not set up what it needs to see flows
        disabled = 3,             // the filter configuration says the filter is off
        invalidState = 4,         // started twice, or settings applied outside a start
    };
    Code code = Code::installationFailed;
    std::string localizedDescription;

    friend bool operator==(const NetworkFilterError&, const NetworkFilterError&) = default;
};

// An address and port as texts: an IPv4 address in dotted decimal, an IPv6 address in its
// shortest standard form (RFC 5952, without zone), the port in decimal.
struct NetworkFilterHostEndpoint {
    std::string hostname;
    std::string port;

    friend bool operator==(const NetworkFilterHostEndpoint&, const NetworkFilterHostEndpoint&) = default;
};

// What a flow of a socket adds. An endpoint is absent when it is no host endpoint.
struct NetworkFilterSocketFlow {
    std::optional<NetworkFilterHostEndpoint> localEndpoint;
    std::optional<NetworkFilterHostEndpoint> remoteEndpoint;
    // The name the program resolved for the remote address, when the host knows it.
    std::optional<std::string> remoteHostname;
    int socketProtocol = 0;

    friend bool operator==(const NetworkFilterSocketFlow&, const NetworkFilterSocketFlow&) = default;
};

// Linux's own: an executable file as the kernel holds it: its file system's device (the
// superblock's, major and minor as the kernel splits its dev_t), its inode number, the file
// system's magic number and the id of the mount the process reached it through (unique for the
// kernel's life where the kernel has such ids, since Linux 6.8; else one that a later mount may be
// given again).
struct NetworkFilterExecutableFile {
    std::uint32_t deviceMajor = 0;
    std::uint32_t deviceMinor = 0;
    std::uint64_t inode = 0;
    std::uint64_t fileSystemMagic = 0;
    std::uint64_t mountID = 0;
    bool uniqueMountID = false;
    // On btrfs, the device of the file's subvolume (what stat reports): its subvolumes each number
    // their inodes alike under one superblock. Absent where the kernel did not say.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> subvolumeDevice;

    friend bool operator==(const NetworkFilterExecutableFile&, const NetworkFilterExecutableFile&) = default;
};

// Linux's own: the program image the source process ran when it opened the flow, as the kernel
// recorded it then (KernelFlowOrigins.hpp): its exec generation, which with the process token names
// the image, and its executable file, which an image read of the process later must be to stand
// for it.
struct NetworkFilterSourceImage {
    std::uint64_t execGeneration = 0;
    // Absent: it ran no file (a kernel thread), or its executable is a file it pointed it at without
    // running it.
    std::optional<NetworkFilterExecutableFile> executable;

    friend bool operator==(const NetworkFilterSourceImage&, const NetworkFilterSourceImage&) = default;
};

// One new flow. Audit tokens are 32 bytes laid out as platform/process/ProcessAuditToken.hpp says; they are
// absent when the flow's process is not known (its socket already closed, or held by no process).
// Linux has no applications apart from their processes: the real host gives the process's token
// as both the source application's and the source process's.
struct NetworkFilterFlow {
    Uuid identifier;
    std::optional<std::string> url;
    NetworkFilterFlowDirection direction = NetworkFilterFlowDirection::outbound;
    std::optional<std::vector<std::uint8_t>> sourceAppAuditToken;
    std::optional<std::vector<std::uint8_t>> sourceProcessAuditToken;
    std::optional<NetworkFilterSocketFlow> socketFlow;  // absent for a flow that is no socket flow
    // Linux's own: the image the source process ran when it opened the flow, where the kernel
    // recorded it; absent where the process was found through /proc.
    std::optional<NetworkFilterSourceImage> sourceProcessImage;
    // Whether the host can hold this flow paused (the pause verdict); it cannot once it holds as
    // many flows of the flow's user as it keeps for one, or while it stops.
    bool pausable = false;

    friend bool operator==(const NetworkFilterFlow&, const NetworkFilterFlow&) = default;
};

struct NetworkFilterNewFlowVerdict {
    // pause: only for a pausable flow; no report follows it.
    enum class Kind : int { allow = 1, drop = 2, pause = 3 };
    Kind kind = Kind::drop;
    bool shouldReport = false;
    NetworkFilterReportFrequency statisticsReportFrequency = NetworkFilterReportFrequency::none;
    // For a pause: the host hands the flow over again at the latest this long after the pause, if
    // the provider has not resumed it by then.
    std::chrono::milliseconds resumeAfter{0};

    static NetworkFilterNewFlowVerdict allowVerdict() { return {Kind::allow}; }
    static NetworkFilterNewFlowVerdict dropVerdict() { return {Kind::drop}; }
    static NetworkFilterNewFlowVerdict pauseVerdict(std::chrono::milliseconds resumeAfter) {
        return {Kind::pause, false, NetworkFilterReportFrequency::none, resumeAfter};
    }

    friend bool operator==(const NetworkFilterNewFlowVerdict&, const NetworkFilterNewFlowVerdict&) = default;
};

struct NetworkFilterReport {
    NetworkFilterReportEvent event = NetworkFilterReportEvent::newFlow;
    NetworkFilterAction action = NetworkFilterAction::allow;
    std::uint64_t bytesInboundCount = 0;
    std::uint64_t bytesOutboundCount = 0;

    friend bool operator==(const NetworkFilterReport&, const NetworkFilterReport&) = default;
};

// Filter rules are not part of this platform: settings carry only the default action.
struct NetworkFilterSettings {
    NetworkFilterAction defaultAction = NetworkFilterAction::filterData;

    friend bool operator==(const NetworkFilterSettings&, const NetworkFilterSettings&) = default;
};

// The provider's configuration: whether the filter is enabled, and the vendor dictionary (absent
// when the configuration holds none).
struct NetworkFilterConfiguration {
    bool enabled = false;
    std::optional<VendorConfiguration> vendorConfiguration;

    friend bool operator==(const NetworkFilterConfiguration&, const NetworkFilterConfiguration&) = default;
};

// The report a host sends after a verdict that asks for reports: a new flow with the verdict's
// action and no bytes yet. Absent when the verdict asks for none.
inline std::optional<NetworkFilterReport> newFlowReport(const NetworkFilterNewFlowVerdict& verdict) {
    if (!verdict.shouldReport || verdict.kind == NetworkFilterNewFlowVerdict::Kind::pause) return std::nullopt;
    return NetworkFilterReport{NetworkFilterReportEvent::newFlow,
                               verdict.kind == NetworkFilterNewFlowVerdict::Kind::allow ? NetworkFilterAction::allow
                                                                                        : NetworkFilterAction::drop,
                               0, 0};
}

// Each is called exactly once; the host enforces it (a second call does nothing).
using NetworkFilterStartCompletion = std::function<void(std::optional<NetworkFilterError>)>;
using NetworkFilterApplyCompletion = std::function<void(std::optional<NetworkFilterError>)>;
using NetworkFilterStopCompletion = std::function<void()>;

// What the host offers its provider. All are safe to call from any thread.
class NetworkFilterProviderServices {
public:
    virtual ~NetworkFilterProviderServices() = default;

    // The configuration as it stands now, read afresh at each call; null when there is none. Shared
    // and never changed in place: a later configuration is a new object, so a reader keeps what it
    // read for as long as it likes without copying it.
    virtual std::shared_ptr<const NetworkFilterConfiguration> filterConfiguration() const = 0;
    // The completion runs on the thread on which the host finishes applying (the real host: the
    // calling thread, before apply returns).
    virtual void apply(const NetworkFilterSettings& settings, NetworkFilterApplyCompletion completion) = 0;
    // Hands the paused flow with this identifier to handleNewFlow again, soon, on one of the host's
    // threads (never on the calling one); nothing for a flow the host does not hold paused.
    virtual void resumeFlow(const Uuid& flowIdentifier) = 0;
};

// Resumes paused flows through a host's services for as long as they are there: what ends a flow's
// wait (a read, room for one, a graph decoded) may come after the provider or the host is gone, so
// whichever of them owns it closes it before it goes. Thread-safe.
class NetworkFilterFlowResumer {
public:
    explicit NetworkFilterFlowResumer(NetworkFilterProviderServices& services) : services_(&services) {}
    void resume(const Uuid& flow) {
        std::lock_guard guard(mutex_);
        if (services_ != nullptr) services_->resumeFlow(flow);
    }
    void close() {
        std::lock_guard guard(mutex_);
        services_ = nullptr;
    }

private:
    std::mutex mutex_;
    NetworkFilterProviderServices* services_;
};

// The provider's side. The host makes no assumption about a provider's threads; a provider must
// not throw from these (a thrown exception is logged and reads as a drop, a start error or nothing).
class NetworkFilterDataProvider {
public:
    virtual ~NetworkFilterDataProvider() = default;

    // Called once, after creation. The completion may be called later, from any thread.
    virtual void startFilter(NetworkFilterStartCompletion completionHandler) = 0;
    // Called once, last. The completion is expected before the call returns.
    virtual void stopFilter(NetworkFilterStopReason reason, NetworkFilterStopCompletion completionHandler) = 0;
    // Called for every new flow, concurrently from several threads.
    virtual NetworkFilterNewFlowVerdict handleNewFlow(const NetworkFilterFlow& flow) = 0;
    // Called for every flow report, from any thread.
    virtual void handle(const NetworkFilterReport& report) = 0;
};

// Makes the host's one provider. The services outlive the provider.
using NetworkFilterProviderFactory =
    std::function<std::unique_ptr<NetworkFilterDataProvider>(NetworkFilterProviderServices& services)>;

// The completion wrapped so that it runs at most once, whichever thread calls it first; an empty
// completion stays a no-op.
template <typename... Arguments>
std::function<void(Arguments...)> callOnce(std::function<void(Arguments...)> completion) {
    auto called = std::make_shared<std::atomic<bool>>(false);
    return [called, completion = std::move(completion)](Arguments... arguments) {
        if (!called->exchange(true) && completion) {
            completion(std::forward<Arguments>(arguments)...);
        }
    };
}

}  // namespace corvagate::platform

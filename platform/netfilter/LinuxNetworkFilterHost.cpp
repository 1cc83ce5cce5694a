#include "platform/netfilter/LinuxNetworkFilterHost.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <libmnl/libmnl.h>
#include <libnetfilter_log/libnetfilter_log.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/base/ConsoleUser.hpp"
#include "platform/base/ProcessInformation.hpp"
#include "platform/base/UuidSource.hpp"
#include "platform/netfilter/DnsLogTaker.hpp"
#include "platform/netfilter/PacketHeaders.hpp"
#include "platform/netfilter/PausedFlows.hpp"
#include "platform/netfilter/SocketProcessFinder.hpp"
#include "platform/netfilter/SocketScans.hpp"
#include "platform/process/ProcProcess.hpp"
#include "platform/process/ProcessAuditToken.hpp"

namespace corvagate::platform {

namespace {

constexpr std::size_t receiveBufferSize = 65536 + 4096;
constexpr std::size_t messageBufferSize = 8192;  // a configuration or verdict message
constexpr int socketBufferBytes = 8 * 1024 * 1024;
constexpr std::uint8_t hookLocalOut = 3;  // NF_INET_LOCAL_OUT: a packet this machine sends
constexpr std::size_t maxWaitingPerFlow = 64;
constexpr const char* systemResolverUser = "systemd-resolve";
// What the scans of every other user's processes for a socket are charged to: no process runs for
// it, since no id can be set to it, and no readers nor waits are kept for it, so those scans never
// take root's or the desktop user's, and other users' processes that are slow to scan slow only them.
constexpr uid_t otherUsersScans = static_cast<uid_t>(-1);

// What the chains queue: TCP, UDP, UDP-Lite, SCTP, DCCP, and ICMP and ICMPv6 echo requests.
bool isQueuedProtocol(int protocol) {
    switch (protocol) {
        case IPPROTO_TCP:
        case IPPROTO_UDP:
        case IPPROTO_UDPLITE:
        case IPPROTO_SCTP:
        case IPPROTO_DCCP:
        case IPPROTO_ICMP:
        case IPPROTO_ICMPV6:
            return true;
        default:
            return false;
    }
}

// The sockets a flow's process is looked for by: UDP-Lite's as the UDP flow it is, in its own table.
std::optional<SocketProtocol> attributedProtocol(int protocol) {
    switch (protocol) {
        case IPPROTO_TCP:
            return SocketProtocol::tcp;
        case IPPROTO_UDP:
            return SocketProtocol::udp;
        case IPPROTO_UDPLITE:
            return SocketProtocol::udpLite;
        default:
            return std::nullopt;
    }
}

// The queues a packet comes from, in the order the workers read them: root's and the console
// user's, the system accounts', then the shared one, which may hold another user's flood.
enum class FilterQueue { kept, systemAccounts, shared };

struct QueuedPacket {
    std::uint32_t id = 0;
    std::uint32_t mark = 0;
    FilterQueue queue = FilterQueue::shared;
    // The place a packet waiting beside its flow's first takes in the room for paused flows.
    std::optional<PausedFlowsPlace> place{};
};

// A flow asked about and not decided yet: its first packet, the key under which later packets of
// the flow wait beside it, and what answering it needs.
struct PendingFlow {
    QueuedPacket queued;
    std::string key;
    // What its flow is made of (the packet's payload left out), until it is made: that waits
    // paused, too, while the flow's socket is scanned for by another flow, or no reader is free.
    PacketHeaders headers;
    bool outbound = false;
    bool made = false;
    std::optional<MonotonicTime> scanWaitSince;
    // What the scan of its socket's owner's processes found, while it waits for the other users'.
    std::optional<std::pair<SocketIdentity, SocketScans::Found>> ownersHolders;
    NetworkFilterFlow flow;
    // Whose flow it is, for the room a pause takes: its process's real user, else its socket's (made
    // into the user it is charged to only when it pauses).
    uid_t user = static_cast<uid_t>(-1);
    std::optional<std::uint32_t> socketUser;
    unsigned outputInterface = 0;
    std::vector<std::uint8_t> dnsSyn;  // the SYN of a DNS connection, followed once allowed
};

struct MnlSocketCloser {
    void operator()(mnl_socket* socket) const { mnl_socket_close(socket); }
};
using MnlSocket = std::unique_ptr<mnl_socket, MnlSocketCloser>;

std::string errorText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// Whose lookups every user's flows take after their own: root's, and the system resolver's, which
// asks the nameservers for every user.
std::vector<std::uint32_t> sharedNameUsers() {
    std::vector<std::uint32_t> users{0};
    if (const auto resolver = platform::userIDOfAccount(systemResolverUser); resolver && *resolver != 0) {
        users.push_back(*resolver);
    }
    return users;
}

// The value of a sysctl's file, its first line; nothing when it cannot be read.
std::optional<std::string> sysctlValue(const std::filesystem::path& path) {
    std::ifstream file(path);
    std::string value;
    if (!std::getline(file, value)) return std::nullopt;
    return value;
}

// An integer attribute of a netlink message, when it is there.
std::optional<std::uint32_t> attributeU32(const nlattr* attribute) {
    if (attribute == nullptr) return std::nullopt;
    return ntohl(mnl_attr_get_u32(attribute));
}

// A netfilter socket of this namespace, bound, with room for a backlog of packets.
MnlSocket openNetfilterSocket(std::string& error) {
    MnlSocket socket(mnl_socket_open(NETLINK_NETFILTER));
    if (!socket) {
        error = errorText("netlink socket");
        return nullptr;
    }
    if (mnl_socket_bind(socket.get(), 0, MNL_SOCKET_AUTOPID) < 0) {
        error = errorText("netlink bind");
        return nullptr;
    }
    int one = 1;
    (void)mnl_socket_setsockopt(socket.get(), NETLINK_NO_ENOBUFS, &one, sizeof one);
    (void)::setsockopt(mnl_socket_get_fd(socket.get()), SOL_SOCKET, SO_RCVBUFFORCE, &socketBufferBytes,
                       sizeof socketBufferBytes);
    return socket;
}

// Sends a configuration message and waits for the kernel's acknowledgement.
bool request(mnl_socket* socket, nlmsghdr* message, std::uint32_t sequence, std::string& error) {
    message->nlmsg_flags |= NLM_F_ACK;
    message->nlmsg_seq = sequence;
    if (mnl_socket_sendto(socket, message, message->nlmsg_len) < 0) {
        error = errorText("netlink send");
        return false;
    }
    std::vector<char> buffer(messageBufferSize);
    const ssize_t received = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
    if (received < 0 || mnl_cb_run(buffer.data(), static_cast<std::size_t>(received), sequence,
                                   mnl_socket_get_portid(socket), nullptr, nullptr) < 0) {
        error = errorText("netfilter configuration");
        return false;
    }
    return true;
}

// The audit tokens of the processes that flows come from. A process seen before costs two reads:
// its "stat" and "status", kept open, are read again, and its token is used only while they still
// give the token's start time and ids (a process that changed its ids gets a new token, as it would
// from a token made afresh; one that is gone fails the reads). Kept for a bounded number of
// processes, each holding two descriptors.
class ProcessTokens {
public:
    static constexpr std::size_t capacity = 128;

    explicit ProcessTokens(std::filesystem::path procRoot) : procRoot_(std::move(procRoot)) {}
    ProcessTokens(const ProcessTokens&) = delete;
    ProcessTokens& operator=(const ProcessTokens&) = delete;
    ~ProcessTokens() {
        for (auto& [pid, entry] : entries_) entry.close();
    }

    std::optional<ProcessAuditToken> tokenOf(pid_t pid) {
        std::lock_guard lock(mutex_);
        if (const auto found = entries_.find(pid); found != entries_.end()) {
            if (stillGives(found->second)) return found->second.token;
            found->second.close();
            entries_.erase(found);
        }
        const std::string directory = (procRoot_ / std::to_string(pid)).string();
        Entry entry;
        entry.stat = ::open((directory + "/stat").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        entry.status = ::open((directory + "/status").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        const auto process = ProcProcess::open(pid, procRoot_);
        const auto stat = readStat(entry);
        const auto ids = readIds(entry);
        if (!process || !stat || !ids) {
            entry.close();
            return std::nullopt;
        }
        entry.token = makeProcessAuditToken(*stat, *ids, process->auditUserID(), process->auditSessionID());
        // The descriptors were opened first: a start time read through them after the rest names
        // the process the rest was read from.
        if (!stillGives(entry)) {
            entry.close();
            return std::nullopt;
        }
        if (entries_.size() >= capacity) {
            entries_.begin()->second.close();
            entries_.erase(entries_.begin());
        }
        return entries_.insert_or_assign(pid, entry).first->second.token;
    }

private:
    struct Entry {
        int stat = -1;
        int status = -1;
        ProcessAuditToken token;

        void close() {
            if (stat >= 0) ::close(stat);
            if (status >= 0) ::close(status);
            stat = status = -1;
        }
    };

    // Under mutex_.
    std::optional<std::string_view> readWhole(int descriptor) {
        if (descriptor < 0) return std::nullopt;
        ssize_t count;
        do {
            count = ::pread(descriptor, buffer_.data(), buffer_.size(), 0);
        } while (count < 0 && errno == EINTR);
        if (count <= 0 || static_cast<std::size_t>(count) == buffer_.size()) return std::nullopt;
        return std::string_view(buffer_.data(), static_cast<std::size_t>(count));
    }
    std::optional<ProcProcessStat> readStat(const Entry& entry) {
        const auto text = readWhole(entry.stat);
        return text ? parseProcStat(*text) : std::nullopt;
    }
    std::optional<ProcProcessIds> readIds(const Entry& entry) {
        const auto text = readWhole(entry.status);
        return text ? parseProcStatusIds(*text) : std::nullopt;
    }
    bool stillGives(const Entry& entry) {
        const auto stat = readStat(entry);
        if (!stat || pidVersionOfStartTime(stat->startTimeTicks) != entry.token.pidVersion) return false;
        const auto ids = readIds(entry);
        return ids && ids->effectiveUserID == entry.token.effectiveUserID &&
               ids->effectiveGroupID == entry.token.effectiveGroupID && ids->realUserID == entry.token.realUserID &&
               ids->realGroupID == entry.token.realGroupID;
    }

    std::filesystem::path procRoot_;
    std::mutex mutex_;
    std::unordered_map<pid_t, Entry> entries_;
    std::vector<char> buffer_ = std::vector<char>(64 * 1024);
};

}  // namespace

struct LinuxNetworkFilterHost::Impl final : NetworkFilterProviderServices, std::enable_shared_from_this<Impl> {
    // disabled: no provider runs because the configuration disables the filter; the next one starts
    // when it enables it again. stopped is final.
    enum class State { idle, started, failed, disabled, stopped };

    explicit Impl(Options hostOptions)
        : options(std::move(hostOptions)),
          namespaceDescriptor(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)),
          configuration(options.configuration),
          clock(options.clock != nullptr ? *options.clock : SystemClock::shared()),
          nameservers(ConfiguredNameservers::Options{options.resolverConfigurations, &SystemClock::shared(),
                                                     ConfiguredNameservers::defaultRecheckInterval}),
          dns(dnsOptions()),
          finder(std::make_shared<SocketProcessFinder>(options.procRoot)),
          scans(options.processScans != nullptr ? *options.processScans : BudgetedReads::shared()),
          tokens(options.procRoot),
          chains(options.chains, options.programs),
          networkNamespaceCookie(KernelFlowOrigins::networkNamespaceCookie()) {
        // Netlink sockets belong to the namespace of the thread that opens them: this one.
        openSockets();
        if (!options.diagnostics) {
            options.diagnostics = [](LogLevel level, std::string_view message) {
                log(level, "com.tovrel.CorvaGate", "flowFilter", message);
            };
        }
    }

    DnsAnswerCache::Options dnsOptions() {
        DnsAnswerCache::Options dnsOptions;
        dnsOptions.capacity = options.dnsCacheCapacity;
        dnsOptions.clock = &clock;
        dnsOptions.nameservers = [this] { return nameservers.current(); };
        dnsOptions.sharedUsers = options.sharedNameUsers ? *options.sharedNameUsers : sharedNameUsers();
        return dnsOptions;
    }

    ~Impl() override {
        resumer->close();
        stopWatching();
        stopFiltering();
        if (namespaceDescriptor >= 0) ::close(namespaceDescriptor);
    }

    std::shared_ptr<const NetworkFilterConfiguration> filterConfiguration() const override {
        return configuration.current();
    }

    void resumeFlow(const Uuid& flowIdentifier) override { paused.resume(flowIdentifier); }

    void apply(const NetworkFilterSettings& settings, NetworkFilterApplyCompletion completion) override {
        auto complete = callOnce(std::move(completion));
        if (settings.defaultAction != NetworkFilterAction::filterData) {
            complete(NetworkFilterError{NetworkFilterError::Code::unsupportedSettings,
                                        "Only settings that filter the data of every flow can be applied."});
            return;
        }
        std::optional<NetworkFilterError> error;
        {
            std::lock_guard lock(stateMutex);
            if (state != State::started) {
                error = NetworkFilterError{NetworkFilterError::Code::invalidState,
                                           "Filter settings can be applied only while the filter starts or runs."};
            } else if (!filtering) {
                if (auto failure = startFiltering()) {
                    options.diagnostics(LogLevel::error, "Cannot filter flows: " + *failure);
                    error = NetworkFilterError{NetworkFilterError::Code::installationFailed, *failure};
                }
            }
        }
        complete(std::move(error));
    }

    // Under stateMutex.
    std::optional<std::string> startFiltering() {
        // Closed by the last stop. This thread is in the host's namespace: the caller's or the watcher's.
        if (!queueSocket) openSockets();
        if (!queueSocket || !keptQueueSocket || !systemQueueSocket || !logSocket) return closeSockets(socketError);
        // The records first: a packet the queue takes was sent while they were kept (chains a killed
        // filter left queue to this number the moment it is bound).
        loadKernelFlowOrigins();
        std::string error;
        const std::uint16_t queue = options.chains.queueNumber;
        const std::uint16_t keptQueue = options.chains.keptQueueNumber;
        const std::uint16_t systemQueue = options.chains.systemQueueNumber;
        const std::uint16_t group = options.chains.logGroup;
        if (auto failure = bindQueue(queueSocket.get(), queue)) return closeSockets(*failure);
        if (auto failure = bindQueue(keptQueueSocket.get(), keptQueue)) return closeSockets(*failure);
        if (auto failure = bindQueue(systemQueueSocket.get(), systemQueue)) return closeSockets(*failure);
        std::vector<char> buffer(messageBufferSize);
        nlmsghdr* message = nflog_nlmsg_put_header(buffer.data(), NFULNL_MSG_CONFIG, AF_UNSPEC, group);
        nflog_attr_put_cfg_cmd(message, NFULNL_CFG_CMD_BIND);
        if (!request(logSocket.get(), message, 1, error))
            return closeSockets("binding log group " + std::to_string(group) + ": " + error);
        message = nflog_nlmsg_put_header(buffer.data(), NFULNL_MSG_CONFIG, AF_UNSPEC, group);
        nflog_attr_put_cfg_mode(message, NFULNL_COPY_PACKET, 0xffff);
        // Each answer at once, not in batches: a program connects right after it reads its answer.
        mnl_attr_put_u32(message, NFULA_CFG_QTHRESH, htonl(1));
        if (!request(logSocket.get(), message, 2, error)) return closeSockets("configuring the log group: " + error);

        // Until the setting is read, after the chains load connection tracking.
        loopbackAnswersOnly = true;
        loopbackIndex = ::if_nametoindex("lo");
        wakeDescriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        logWakeDescriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        readyDescriptor = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (wakeDescriptor < 0 || logWakeDescriptor < 0 || readyDescriptor < 0)
            return closeSockets(errorText("eventfd"));
        draining = false;
        logStopping = false;
        pauseTimerStopping = false;
        paused.open();
        try {
            for (std::size_t i = 0; i < std::max<std::size_t>(options.workerCount, 1); ++i) {
                workers.emplace_back([this] { workerLoop(); });
            }
            logThread = std::thread([this] { logLoop(); });
            pauseTimer = std::thread([this] { paused.runTimer(pauseTimerStopping); });
        } catch (const std::system_error& failure) {
            joinThreads();
            return closeSockets(std::string("starting workers: ") + failure.what());
        }
        const auto console = consoleUser();
        if (auto failure = chains.install(keptUsers(console))) {
            joinThreads();
            return closeSockets(*failure);
        }
        keptQueueUser = console;
        readConntrackChecksum();
        filtering = true;
        refusing = true;
        // The system accounts are users 1 to UID_MIN - 1 of the login definitions, but nobody.
        const uid_t firstOrdinary = chains.firstOrdinaryUser();
        std::string systemAccounts = " (the login definitions name no system accounts)";
        if (firstOrdinary > 1) {
            systemAccounts = " and the system accounts' (users 1 to " + std::to_string(firstOrdinary - 1) +
                             (firstOrdinary > 65534 ? " but nobody" : "") + ") through queue " +
                             std::to_string(systemQueue);
        }
        options.diagnostics(LogLevel::defaultLevel,
                            "Filtering new flows through netfilter queue " + std::to_string(queue) +
                                ", root's and the console user's through queue " + std::to_string(keptQueue) +
                                systemAccounts + ", with " + std::to_string(workers.size()) + " workers.");
        if (const auto& failure = chains.labelFailure()) {
            options.diagnostics(LogLevel::error,
                                "Connections of root and the console user are not labelled with their owner, so "
                                "once one has had its reply another user's socket on its addresses and ports can "
                                "send on it (the kernel cannot label connections: " +
                                    *failure + ").");
        }
        return std::nullopt;
    }

    void openSockets() {
        queueSocket = openNetfilterSocket(socketError);
        if (queueSocket) keptQueueSocket = openNetfilterSocket(socketError);
        if (keptQueueSocket) systemQueueSocket = openNetfilterSocket(socketError);
        if (systemQueueSocket) logSocket = openNetfilterSocket(socketError);
    }

    // Binds `socket` to netfilter's queue `queue` and sets it up; describes a failure.
    std::optional<std::string> bindQueue(mnl_socket* socket, std::uint16_t queue) {
        std::string error;
        std::vector<char> buffer(messageBufferSize);
        nlmsghdr* message = nfq_nlmsg_put(buffer.data(), NFQNL_MSG_CONFIG, queue);
        nfq_nlmsg_cfg_put_cmd(message, AF_INET, NFQNL_CFG_CMD_BIND);
        if (!request(socket, message, 1, error)) return "binding queue " + std::to_string(queue) + ": " + error;
        message = nfq_nlmsg_put(buffer.data(), NFQNL_MSG_CONFIG, queue);
        nfq_nlmsg_cfg_put_params(message, NFQNL_COPY_PACKET, 0xffff);
        nfq_nlmsg_cfg_put_qmaxlen(message, options.kernelQueueCapacity);
        // The user of each packet's socket: whose lookups name a flow without a process, and whose
        // share a DNS connection takes.
        mnl_attr_put_u32(message, NFQA_CFG_FLAGS, htonl(NFQA_CFG_F_UID_GID));
        mnl_attr_put_u32(message, NFQA_CFG_MASK, htonl(NFQA_CFG_F_UID_GID));
        if (!request(socket, message, 2, error)) return "configuring queue " + std::to_string(queue) + ": " + error;
        return std::nullopt;
    }

    // Whose flows the kept queue takes besides root's: the console user's.
    static std::vector<uid_t> keptUsers(std::optional<uid_t> console) {
        return console ? std::vector<uid_t>{*console} : std::vector<uid_t>{};
    }

    // Once per host, before the queue is bound and the first workers start (they read kernelOrigins
    // without a lock).
    void loadKernelFlowOrigins() {
        if (kernelOriginsTried) return;
        kernelOriginsTried = true;
        std::string failure = "the kernel does not say which network namespace the filter is in";
        if (networkNamespaceCookie && options.loadKernelFlowOrigins) {
            kernelOrigins = options.loadKernelFlowOrigins(failure);
        } else if (!options.loadKernelFlowOrigins) {
            failure = "no loader";
        }
        if (kernelOrigins) {
            std::string found = "Finding the process of each outbound flow from the kernel.";
            if (const auto cost = KernelFlowOrigins::whatMissingHooksCost(kernelOrigins->hooks()); !cost.empty())
                found += " " + cost;
            options.diagnostics(LogLevel::defaultLevel, found);
            keepConsoleUsersShares(consoleUser());
        } else {
            options.diagnostics(LogLevel::defaultLevel,
                                "Finding the process of each flow through /proc: the kernel's flow records are not "
                                "available (" +
                                    failure + ").");
        }
    }

    std::optional<uid_t> consoleUser() const {
        return options.consoleUser ? options.consoleUser() : LinuxConsoleUser::shared().userID();
    }

    // Gives the console user's records shares of their own, when it is another than the one they
    // were last given for. Under stateMutex.
    void keepConsoleUsersShares(std::optional<uid_t> user) {
        if (!kernelOrigins || (consoleUserKept && keptConsoleUser == user)) return;
        kernelOrigins->keepSharesFor(user ? std::vector<uid_t>{*user} : std::vector<uid_t>{});
        consoleUserKept = true;
        keptConsoleUser = user;
    }

    // An answer with a wrong checksum passes connection tracking only when it checks none, and reaches
    // the log though the program's socket drops it; no one elsewhere can forge one that arrives on
    // loopback.
    void readConntrackChecksum() {
        const std::string name = "net.netfilter.nf_conntrack_checksum";
        const auto value = sysctlValue(options.conntrackChecksumSetting);
        loopbackAnswersOnly = value != "1";
        if (!value) {
            options.diagnostics(LogLevel::error, name +
                                                     " cannot be read: host names are learned only from DNS answers "
                                                     "that arrive on loopback.");
        } else if (loopbackAnswersOnly) {
            options.diagnostics(LogLevel::defaultLevel,
                                name + " is " + *value +
                                    ": the kernel does not check the checksums of the DNS answers the filter reads, "
                                    "so host names are learned only from answers that arrive on loopback.");
        } else {
            options.diagnostics(LogLevel::defaultLevel,
                                name + " is 1: host names are learned from DNS answers on every interface.");
        }
    }

    std::string closeSockets(std::string error) {
        for (int* descriptor : {&wakeDescriptor, &logWakeDescriptor, &readyDescriptor}) {
            if (*descriptor >= 0) ::close(*descriptor);
            *descriptor = -1;
        }
        queueSocket.reset();
        keptQueueSocket.reset();
        systemQueueSocket.reset();
        logSocket.reset();
        socketError = "the netlink sockets are closed";
        return error;
    }

    // Workers answer what is queued and leave once nothing is; the log thread leaves after them, so
    // that every answer a worker waits for is read.
    void joinThreads() {
        draining = true;
        // Paused flows are settled with the rest, without a pause.
        paused.close();
        signal(wakeDescriptor);
        for (std::thread& worker : workers) worker.join();
        workers.clear();
        pauseTimerStopping = true;
        paused.wakeTimer();
        if (pauseTimer.joinable()) pauseTimer.join();
        logStopping = true;
        signal(logWakeDescriptor);
        if (logThread.joinable()) logThread.join();
    }

    static void signal(int eventDescriptor) {
        if (eventDescriptor < 0) return;
        const std::uint64_t one = 1;
        (void)!::write(eventDescriptor, &one, sizeof one);
    }

    void stopFiltering() {
        std::lock_guard lock(stateMutex);
        if (!filtering) return;
        refusing = false;
        chains.remove();
        joinThreads();
        (void)closeSockets({});
        filtering = false;
    }

    void enterNamespace() const {
        if (namespaceDescriptor >= 0) (void)::setns(namespaceDescriptor, CLONE_NEWNET);
    }

    // Each free worker waits on an epoll set of its own in which the queue is exclusive: a packet
    // wakes one waiting worker (rarely more; they find nothing and wait again), with no lock handed
    // from worker to worker. A busy worker does not wait, so packets that come while every worker is
    // busy stay in the kernel's queue. Paused flows that are ready come before queued packets, and
    // wake one worker alike. The wake descriptor, in every set, ends the wait for all.
    void workerLoop() {
        enterNamespace();
        raiseWorkerPriority();
        std::vector<char> buffer(receiveBufferSize);
        const int queueDescriptor = mnl_socket_get_fd(queueSocket.get());
        const int keptDescriptor = mnl_socket_get_fd(keptQueueSocket.get());
        const int systemDescriptor = mnl_socket_get_fd(systemQueueSocket.get());
        const int waiting = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event queueEvent{};
        queueEvent.events = EPOLLIN | EPOLLEXCLUSIVE;
        queueEvent.data.fd = queueDescriptor;
        epoll_event keptEvent = queueEvent;
        keptEvent.data.fd = keptDescriptor;
        epoll_event systemEvent = queueEvent;
        systemEvent.data.fd = systemDescriptor;
        epoll_event readyEvent{};
        readyEvent.events = EPOLLIN | EPOLLEXCLUSIVE;
        readyEvent.data.fd = readyDescriptor;
        epoll_event wakeEvent{};
        wakeEvent.events = EPOLLIN;
        wakeEvent.data.fd = wakeDescriptor;
        if (waiting < 0 || ::epoll_ctl(waiting, EPOLL_CTL_ADD, queueDescriptor, &queueEvent) != 0 ||
            ::epoll_ctl(waiting, EPOLL_CTL_ADD, keptDescriptor, &keptEvent) != 0 ||
            ::epoll_ctl(waiting, EPOLL_CTL_ADD, systemDescriptor, &systemEvent) != 0 ||
            ::epoll_ctl(waiting, EPOLL_CTL_ADD, readyDescriptor, &readyEvent) != 0 ||
            ::epoll_ctl(waiting, EPOLL_CTL_ADD, wakeDescriptor, &wakeEvent) != 0) {
            options.diagnostics(LogLevel::error, errorText("Waiting for queued packets failed"));
            if (waiting >= 0) ::close(waiting);
            return;
        }
        // A worker that has just decided a packet looks for the next one before it waits: a program's
        // next connection often comes while the verdict of its last is still being delivered, and is
        // taken then without a sleep and a wake.
        bool lookFirst = false;
        for (;;) {
            if (auto ready = paused.takeReady()) {
                // Another worker takes the next one meanwhile.
                if (paused.hasReady()) signal(readyDescriptor);
                settleReady(std::move(*ready));
                continue;
            }
            const bool drain = draining.load();
            if (!lookFirst) {
                epoll_event ready[4];
                const int count = ::epoll_wait(waiting, ready, 4, drain ? 0 : -1);
                if (count < 0 && errno == EINTR) continue;
                if (count < 0) {
                    options.diagnostics(LogLevel::error, errorText("Waiting for queued packets failed"));
                    break;
                }
                for (int event = 0; event < count; ++event) {
                    if (ready[event].data.fd == readyDescriptor) {
                        std::uint64_t signalled = 0;
                        (void)!::read(readyDescriptor, &signalled, sizeof signalled);
                    }
                }
            }
            lookFirst = false;
            // Root's and the console user's queue first, then the system accounts': the shared one may
            // hold another user's flood, and theirs a system account's.
            bool failed = false;
            bool empty = true;
            for (const auto& [descriptor, context] :
                 {std::pair{keptDescriptor, &keptQueueContext}, std::pair{systemDescriptor, &systemQueueContext},
                  std::pair{queueDescriptor, &queueContext}}) {
                const ssize_t received = ::recv(descriptor, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (received < 0) {
                    if (errno == EINTR || errno == ENOBUFS) {
                        empty = false;
                        break;
                    }
                    if (errno == EAGAIN) continue;  // EWOULDBLOCK on Linux
                    options.diagnostics(LogLevel::error, errorText("Reading queued packets failed"));
                    failed = true;
                    break;
                }
                (void)mnl_cb_run(buffer.data(), static_cast<std::size_t>(received), 0, 0, &Impl::onQueuedPacket,
                                 context);
                empty = false;
                lookFirst = true;
                break;
            }
            if (failed || (empty && drain)) break;
        }
        ::close(waiting);
    }

    // The verdict's `sendto` completes the program's handshake and wakes the program, often on the
    // worker's own processor (the worker was woken from the program's `connect`). At the same
    // priority the program then preempts the worker in the middle of its work, and the program's
    // next flow finds it busy and wakes a second, cold worker elsewhere: a steady connector's flows
    // were 15-20 % slower at the 99th percentile for it. A worker ahead of ordinary programs
    // finishes first. Reset on fork, so that what a worker starts (the readers of other users'
    // processes among them) does not inherit the raise. Best effort: without the right to raise
    // (not root), or to reset, the worker keeps the priority it has; so does one started with
    // another policy or a higher priority than this.
    static void raiseWorkerPriority() {
        if ((::sched_getscheduler(0) & ~SCHED_RESET_ON_FORK) != SCHED_OTHER) return;
        const id_t thread = static_cast<id_t>(::gettid());
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, thread);
        if (errno != 0 || nice <= LinuxNetworkFilterHost::workerNice) return;
        sched_param normal{};
        if (::sched_setscheduler(0, SCHED_OTHER | SCHED_RESET_ON_FORK, &normal) != 0) return;
        (void)::setpriority(PRIO_PROCESS, thread, LinuxNetworkFilterHost::workerNice);
    }

    // Which queue a packet came from.
    struct QueueContext {
        Impl* host;
        FilterQueue queue;
    };

    static int onQueuedPacket(const nlmsghdr* message, void* context) {
        const auto& from = *static_cast<const QueueContext*>(context);
        Impl& self = *from.host;
        nlattr* attributes[NFQA_MAX + 1] = {};
        if (nfq_nlmsg_parse(message, attributes) < 0 || attributes[NFQA_PACKET_HDR] == nullptr) return MNL_CB_OK;
        const auto* header =
            static_cast<const nfqnl_msg_packet_hdr*>(mnl_attr_get_payload(attributes[NFQA_PACKET_HDR]));
        const std::uint32_t id = ntohl(header->packet_id);
        const std::uint32_t mark =
            attributes[NFQA_MARK] != nullptr ? ntohl(mnl_attr_get_u32(attributes[NFQA_MARK])) : 0;
        std::span<const std::uint8_t> packet;
        if (attributes[NFQA_PAYLOAD] != nullptr) {
            packet = {static_cast<const std::uint8_t*>(mnl_attr_get_payload(attributes[NFQA_PAYLOAD])),
                      mnl_attr_get_payload_len(attributes[NFQA_PAYLOAD])};
        }
        self.decide(QueuedPacket{id, mark, from.queue}, header->hook, packet, attributeU32(attributes[NFQA_UID]),
                    attributeU32(attributes[NFQA_IFINDEX_OUTDEV]).value_or(0));
        return MNL_CB_OK;
    }

    // `socketUser`: the user of the packet's socket, when it has one of a process; `outputInterface`:
    // the interface it leaves by, 0 when none.
    void decide(QueuedPacket queued, std::uint8_t hook, std::span<const std::uint8_t> packet,
                std::optional<std::uint32_t> socketUser, unsigned outputInterface) {
        NetworkFilterDataProvider* target = activeProvider.load();
        const auto headers = parsePacketHeaders(packet);
        if (target == nullptr || !headers || !isQueuedProtocol(headers->protocol)) {
            // Only first packets of the protocols the chains queue come here; one that cannot be
            // read is not let through unseen.
            sendVerdict(queued, headers && target == nullptr ? NF_ACCEPT : NF_DROP);
            return;
        }
        if ((queued.mark & options.chains.refuseMark) != 0) {
            // Refused already, yet not rejected by the chains (a rule ahead of them changed its
            // mark): it is not asked about a second time.
            sendVerdict(queued, NF_DROP);
            return;
        }
        std::string key = directionKey(*headers);
        // A packet that waits beside its flow's first holds a place in the kernel's queue as a paused
        // flow does, and one of a user's takes from its socket's user's room for paused flows, worked
        // out outside the lock every packet takes, as the place is. A packet without a user's socket
        // (an arriving one, or one the kernel sent itself) is charged to no user.
        enum class Beside { none, waiting, tooMany } beside = Beside::none;
        std::optional<PausedFlowsPlace> place;
        for (;;) {
            {
                std::lock_guard lock(decidingMutex);
                const auto found = deciding.find(key);
                if (found == deciding.end()) {
                    deciding.try_emplace(key);
                    break;
                }
                if (found->second.size() >= maxWaitingPerFlow) {
                    beside = Beside::tooMany;
                    break;
                }
                if (place || !socketUser) {
                    queued.place = std::exchange(place, std::nullopt);
                    found->second.push_back(queued);
                    beside = Beside::waiting;
                    break;
                }
            }
            place = paused.takePlace(scans.chargedUser(*socketUser));
            if (!place) {
                beside = Beside::tooMany;
                break;
            }
        }
        if (place) paused.givePlace(*place);  // its flow was decided meanwhile, or has too many waiting
        if (beside == Beside::waiting) {
            options.diagnostics(LogLevel::debug, "A further packet of a flow being decided waits for its verdict.");
            return;
        }
        if (beside == Beside::tooMany) {
            // Far more than a program sends again unanswered, or past its user's room.
            sendVerdict(queued, NF_DROP);
            return;
        }
        PendingFlow pending;
        pending.queued = queued;
        pending.key = std::move(key);
        pending.socketUser = socketUser;
        pending.user = socketUser.value_or(static_cast<uid_t>(-1));
        pending.outputInterface = outputInterface;
        // A DNS connection this machine opens is followed from its SYN once it may go: its packet
        // is kept for that, since the flow may be decided after this buffer is read again.
        if (hook == hookLocalOut && headers->protocol == 6 && headers->destinationPort == 53 && socketUser)
            pending.dnsSyn.assign(packet.begin(), packet.end());
        pending.headers = *headers;
        pending.headers.payload = {};
        pending.outbound = hook == hookLocalOut;
        pending.flow.identifier = RandomUuidSource::shared().next();  // one getrandom per 85 flows
        prepare(*target, std::move(pending));
    }

    // Makes the flow, unless it waits paused for the scan of its socket, then settles it.
    void prepare(NetworkFilterDataProvider& target, PendingFlow pending) {
        if (!pending.made) {
            const MonotonicTime now = clock.monotonicNow();
            const Duration waited = pending.scanWaitSince ? now - *pending.scanWaitSince : Duration::zero();
            ScanWait wait{{pending.flow.identifier, waited < options.processScanLimit && mayHold(pending)},
                          {},
                          &pending.ownersHolders};
            makeFlow(pending, &wait);
            if (wait.deferred) {
                if (!pending.scanWaitSince) pending.scanWaitSince = now;
                const Uuid identifier = pending.flow.identifier;
                const uid_t user = scans.chargedUser(pending.user);
                if (paused.hold(identifier, user, pending, now + (options.processScanLimit - waited))) {
                    options.diagnostics(LogLevel::debug, "A flow waits paused for the scan of its socket.");
                    return;
                }
                wait.mayWait = false;
                wait.deferred = false;
                makeFlow(pending, &wait);
            }
            pending.made = true;
            if (pending.scanWaitSince) socketScans->forget(pending.flow.identifier);
        }
        settle(target, std::move(pending));
    }

    // Whether the flow could be held paused; whose it is is worked out only when the room is nearly
    // taken (that reads files).
    bool mayHold(const PendingFlow& pending) {
        return paused.canHold([&] { return scans.chargedUser(pending.user); });
    }

    // Asks the provider about the flow: decided, its packets are answered; paused, it is held until
    // the provider resumes it (or its time is up), and a worker settles it again then.
    void settle(NetworkFilterDataProvider& target, PendingFlow pending) {
        pending.flow.pausable = mayHold(pending);
        NetworkFilterNewFlowVerdict verdict = handleNewFlow(target, pending.flow);
        if (verdict.kind == NetworkFilterNewFlowVerdict::Kind::pause) {
            const Uuid identifier = pending.flow.identifier;
            if (pending.flow.pausable && paused.hold(identifier, scans.chargedUser(pending.user), pending,
                                                     clock.monotonicNow() + verdict.resumeAfter))
                return;
            // Closed meanwhile (the host stops), or a pause it was not offered: asked once more, without one.
            pending.flow.pausable = false;
            verdict = handleNewFlow(target, pending.flow);
            if (verdict.kind == NetworkFilterNewFlowVerdict::Kind::pause) {
                options.diagnostics(LogLevel::error, "The provider paused a flow that cannot wait, dropping it.");
                verdict = NetworkFilterNewFlowVerdict::dropVerdict();
            }
        }
        const std::vector<QueuedPacket> waiting = takeWaiting(pending.key);
        const bool allowed = verdict.kind == NetworkFilterNewFlowVerdict::Kind::allow;
        // Before anything of the allowed DNS connection can be logged; a refused one is never followed.
        if (allowed && !pending.dnsSyn.empty())
            (void)dns.follow(pending.dnsSyn, *pending.socketUser, pending.outputInterface);
        answer(pending.queued, allowed);
        for (const QueuedPacket& each : waiting) answer(each, allowed);  // in the order they came
        if (const auto report = newFlowReport(verdict)) {
            try {
                target.handle(*report);
            } catch (...) {
                options.diagnostics(LogLevel::error, "The provider failed to take a flow report.");
            }
        }
    }

    NetworkFilterNewFlowVerdict handleNewFlow(NetworkFilterDataProvider& target, const NetworkFilterFlow& flow) {
        try {
            return target.handleNewFlow(flow);
        } catch (const std::exception& failure) {
            options.diagnostics(LogLevel::error,
                                std::string("The provider failed to decide a flow, dropping it: ") + failure.what());
        } catch (...) {
            options.diagnostics(LogLevel::error, "The provider failed to decide a flow, dropping it.");
        }
        return NetworkFilterNewFlowVerdict::dropVerdict();
    }

    // A paused flow resumed, or whose time is up: made or settled again, as a new one would be.
    void settleReady(PendingFlow pending) {
        NetworkFilterDataProvider* target = activeProvider.load();
        if (target != nullptr) {
            prepare(*target, std::move(pending));
            return;
        }
        // No provider any more: traffic passes while the filter is not running.
        const std::vector<QueuedPacket> waiting = takeWaiting(pending.key);
        sendVerdict(pending.queued, NF_ACCEPT);
        for (const QueuedPacket& each : waiting) sendVerdict(each, NF_ACCEPT);
    }

    // The packets that waited beside the flow's first, about to be answered: their places are free.
    std::vector<QueuedPacket> takeWaiting(const std::string& key) {
        std::vector<QueuedPacket> waiting;
        {
            std::lock_guard lock(decidingMutex);
            auto node = deciding.extract(key);
            if (node) waiting = std::move(node.mapped());
        }
        for (const QueuedPacket& each : waiting) {
            if (each.place) paused.givePlace(*each.place);
        }
        return waiting;
    }

    // A flow that may wait paused for the scan of its socket: `deferred` says it does.
    struct ScanWait : SocketScans::Wait {
        std::optional<uid_t> socketOwner{};  // once the socket is found
        std::optional<std::pair<SocketIdentity, SocketScans::Found>>* ownersHolders = nullptr;
    };

    // The pending flow's flow, and whose it is (`user`, for the room the host keeps for paused flows:
    // its process's real user, charged as its reads are, else its socket's); nothing made when it
    // waits for a scan (`wait`).
    void makeFlow(PendingFlow& pending, ScanWait* wait) {
        const Uuid identifier = pending.flow.identifier;
        pending.flow = makeFlow(pending.headers, pending.outbound, pending.socketUser, pending.user, wait);
        pending.flow.identifier = identifier;
    }

    NetworkFilterFlow makeFlow(const PacketHeaders& headers, bool outbound, std::optional<std::uint32_t> socketUser,
                               uid_t& user, ScanWait* wait) {
        const auto localAddress = outbound ? headers.sourceAddress() : headers.destinationAddress();
        const auto remoteAddress = outbound ? headers.destinationAddress() : headers.sourceAddress();
        const std::uint16_t localPort = outbound ? headers.sourcePort : headers.destinationPort;
        const std::uint16_t remotePort = outbound ? headers.destinationPort : headers.sourcePort;

        NetworkFilterFlow flow;
        flow.direction = outbound ? NetworkFilterFlowDirection::outbound : NetworkFilterFlowDirection::inbound;
        NetworkFilterSocketFlow socketFlow;
        socketFlow.localEndpoint = NetworkFilterHostEndpoint{addressText(localAddress), std::to_string(localPort)};
        socketFlow.remoteEndpoint = NetworkFilterHostEndpoint{addressText(remoteAddress), std::to_string(remotePort)};
        socketFlow.socketProtocol = headers.protocol;
        // The program may have read its answer before the log thread did: the answer is taken here
        // if it still waits in the log group, and read before the flow is named, within the bound.
        const MonotonicTime deadline = clock.monotonicNow() + dnsAnswerWait;
        if (logTaker.takeForFlow(clock, deadline) > 0) signal(logWakeDescriptor);
        auto process = processOf(headers, outbound, socketUser, wait);
        std::optional<uid_t> flowUser = socketUser;
        if (!flowUser && wait != nullptr) flowUser = wait->socketOwner;
        user = process ? process->realUser : flowUser.value_or(static_cast<uid_t>(-1));
        if (wait != nullptr && wait->deferred) return flow;
        // The names its own user's programs looked up come first: the user of its process, else of its socket.
        socketFlow.remoteHostname = dns.name(remoteAddress, process ? process->user : socketUser, deadline);
        flow.socketFlow = std::move(socketFlow);
        if (process) {
            flow.sourceProcessAuditToken = process->token;
            flow.sourceAppAuditToken = std::move(process->token);
            flow.sourceProcessImage = std::move(process->image);
        }
        return flow;
    }

    struct FlowProcess {
        std::vector<std::uint8_t> token;
        std::optional<NetworkFilterSourceImage> image;  // from the kernel's record only
        std::uint32_t user = 0;                         // the token's effective user
        std::uint32_t realUser = 0;
    };

    // `socketUser`: the owner of the packet's own socket, as the queue reported it.
    std::optional<FlowProcess> processOf(const PacketHeaders& headers, bool outbound,
                                         std::optional<std::uint32_t> socketUser, ScanWait* wait) {
        const auto address = [&](const std::array<std::uint8_t, 16>& bytes, std::uint16_t port) {
            InetSocketAddress result;
            result.family = headers.family == PacketHeaders::Family::ipv4 ? InetSocketAddress::Family::ipv4
                                                                          : InetSocketAddress::Family::ipv6;
            result.bytes = bytes;
            result.port = port;
            return result;
        };
        const InetSocketAddress source = address(headers.source, headers.sourcePort);
        const InetSocketAddress destination = address(headers.destination, headers.destinationPort);
        const InetSocketAddress& local = outbound ? source : destination;
        const InetSocketAddress& remote = outbound ? destination : source;
        // SCTP's, DCCP's and ICMP's sockets are not looked for: their flows have no process.
        const auto attributed = attributedProtocol(headers.protocol);
        if (!attributed) return std::nullopt;
        const SocketProtocol protocol = *attributed;
        const SocketOwner& owner = options.socketOwner ? *options.socketOwner : SockDiagSocketOwner::shared();
        const auto fromKernel = [](const KernelFlowOrigin& origin) {
            const auto bytes = origin.token.bytes();
            return FlowProcess{
                {bytes.begin(), bytes.end()}, origin.image, origin.token.effectiveUserID, origin.token.realUserID};
        };
        if (outbound && kernelOrigins) {
            // A record stands only for a socket of the packet's own socket's owner; a packet of no
            // process's socket has none.
            if (socketUser) {
                if (const auto origin =
                        kernelOrigins->originOf(*networkNamespaceCookie, protocol, *socketUser, local, remote))
                    return fromKernel(*origin);
            }
            // Every UDP send since the programs were attached, which was before the queue was bound,
            // is recorded (but a user's without a share, or one its own later records pushed out),
            // and its sender may have let the socket go since: no holder is an account of the flow.
            // Where the kernel has no hook on the sends of connected sockets, those of a socket that
            // connected before the programs were attached are not, and its holders are looked for.
            if (protocol != SocketProtocol::tcp && kernelOrigins->hooks().connectedUdpSends) return std::nullopt;
        }
        std::optional<SocketIdentity> socket = owner.socketFor(protocol, local, remote);
        if (!socket && !outbound && headers.protocol == 6) socket = owner.listenerAt(local);
        if (!socket) return std::nullopt;
        // The tables give the socket that holds these addresses, which need not be the one that sent:
        // another user's socket may send on the same addresses (IP_PKTINFO naming this socket's
        // source, a port shared with SO_REUSEADDR). Its holders are no account of the packet then.
        if (outbound && socketUser && socket->owner != *socketUser) return std::nullopt;
        if (wait != nullptr) wait->socketOwner = socket->owner;
        std::vector<pid_t> holders;
        const auto pid = holderOf(*socket, holders, !outbound, wait);
        if (!pid) return std::nullopt;
        if (outbound && kernelOrigins) {
            // A TCP packet without its record is, but for a connect its user's records missed, one
            // the kernel sends itself for a socket that connected before the programs were attached
            // (a SYN sent again across a restart, an older connection picked up midway); a holder
            // that let go of a TCP socket sends nothing more over it. A holder may have exec'd since,
            // and what it runs now is then no account of the flow: a flow keeps a holder only when
            // every holder has run its image since before the records (and so when the packet was
            // sent), and keeps that image, so that an exec after this gives it no other.
            std::optional<KernelFlowOrigin> unchanged;
            for (const pid_t holder : holders) {
                auto origin = kernelOrigins->processUnchangedSinceLoad(holder);
                if (!origin) return std::nullopt;
                if (holder == *pid) unchanged = std::move(origin);
            }
            if (!unchanged) return std::nullopt;
            return fromKernel(*unchanged);
        }
        const auto token = tokens.tokenOf(*pid);
        if (!token) return std::nullopt;
        const auto bytes = token->bytes();
        return FlowProcess{{bytes.begin(), bytes.end()}, std::nullopt, token->effectiveUserID, token->realUserID};
    }

    // The process that holds the socket, scanned for on a reader by the flow's deadline or waited for
    // paused (SocketScans.hpp), and in `holders` every holder found with it; none when a scan was late
    // or refused. Without readers
    // a scan runs on the flow's own thread, which waits for it to its end. A socket that receives (an
    // inbound flow's) is the service's that the service manager handed it to, not the manager's; and
    // where its owner's processes hold it not at all, or only through the service manager, every other
    // user's processes are scanned as well, apart and charged to otherUsersScans: a service that made
    // its socket as root and gave root up, or was handed it by the service manager, runs for its own
    // user.
    std::optional<pid_t> holderOf(const SocketIdentity& socket, std::vector<pid_t>& holders, bool receives,
                                  ScanWait* wait) {
        using Search = SocketProcessFinder::Search;
        using Among = SocketProcessFinder::Among;
        auto* const kept = wait != nullptr ? wait->ownersHolders : nullptr;
        std::optional<SocketScans::Found> found;
        if (kept && *kept && (*kept)->first == socket) {
            found = (*kept)->second;
        } else {
            found = socketScans->scan(socket, Search{Among::owner, receives}, wait);
        }
        if (receives && found &&
            (found->second.empty() || found->second == std::vector<pid_t>{SocketProcessFinder::serviceManager})) {
            // Resumed by the other users' scan, the flow takes what the owner's found for it, not
            // another: that would have it wait paused again, for as long again.
            if (kept) *kept = std::pair(socket, *found);
            auto others = socketScans->scan(socket, Search{Among::otherUsers, true}, wait);
            if (!others) return std::nullopt;
            if (!others->second.empty()) found = std::move(others);
        }
        if (!found || !found->first) return std::nullopt;
        holders = std::move(found->second);
        return found->first;
    }

    // An allowed packet goes on; a refused one goes through the hook again with the refuse mark,
    // which the chains reject. Once the chains are being removed, a refused packet is only dropped:
    // going through the hook again it would pass.
    void answer(const QueuedPacket& queued, bool allowed) {
        if (allowed) {
            sendVerdict(queued, NF_ACCEPT);
        } else if (!refusing.load()) {
            sendVerdict(queued, NF_DROP);
        } else {
            sendVerdict(queued, NF_REPEAT, queued.mark | options.chains.refuseMark);
        }
    }

    // Through the socket bound to the packet's queue: the kernel takes a queue's verdicts from no other.
    void sendVerdict(const QueuedPacket& queued, int verdict, std::optional<std::uint32_t> mark = std::nullopt) {
        std::uint16_t queue = options.chains.queueNumber;
        mnl_socket* socket = queueSocket.get();
        if (queued.queue == FilterQueue::kept) {
            queue = options.chains.keptQueueNumber;
            socket = keptQueueSocket.get();
        } else if (queued.queue == FilterQueue::systemAccounts) {
            queue = options.chains.systemQueueNumber;
            socket = systemQueueSocket.get();
        }
        char buffer[messageBufferSize];
        nlmsghdr* message = nfq_nlmsg_put(buffer, NFQNL_MSG_VERDICT, queue);
        nfq_nlmsg_verdict_put(message, static_cast<int>(queued.id), verdict);
        if (mark) nfq_nlmsg_verdict_put_mark(message, *mark);
        if (mnl_socket_sendto(socket, message, message->nlmsg_len) < 0) {
            options.diagnostics(LogLevel::error, errorText("Returning a verdict to the kernel failed"));
        }
    }

    // Answers are read here, on a thread of their own, in the order they came: those it takes from
    // the log group and those a worker took before it.
    void logLoop() {
        enterNamespace();
        const int logDescriptor = mnl_socket_get_fd(logSocket.get());
        for (;;) {
            while (logTaker.takeOne()) (void)dns.readQueuedAnswers();
            (void)dns.readQueuedAnswers();
            if (logStopping.load()) return;
            pollfd descriptors[2] = {{logDescriptor, POLLIN, 0}, {logWakeDescriptor, POLLIN, 0}};
            const int ready = ::poll(descriptors, 2, -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) {
                options.diagnostics(LogLevel::error, errorText("Waiting for DNS answers failed"));
                return;
            }
            if ((descriptors[1].revents & POLLIN) != 0) {
                std::uint64_t count = 0;
                (void)!::read(logWakeDescriptor, &count, sizeof count);
            }
        }
    }

    // Takes one message of the log group, if one is there, without waiting: its queries are noted
    // and its answers queued, in the order they came. Returns how many answers it queued; nothing
    // when the log group held nothing. Only through logTaker, which calls it for one taker at a time.
    std::optional<std::size_t> takeLogged() {
        for (;;) {
            const ssize_t received =
                ::recv(mnl_socket_get_fd(logSocket.get()), logBuffer.data(), logBuffer.size(), MSG_DONTWAIT);
            if (received < 0 && (errno == EINTR || errno == ENOBUFS)) continue;
            if (received <= 0) return std::nullopt;
            LoggedPackets taken{this, 0};
            (void)mnl_cb_run(logBuffer.data(), static_cast<std::size_t>(received), 0, 0, &Impl::onLoggedPacket, &taken);
            return taken.answersQueued;
        }
    }

    struct LoggedPackets {
        Impl* host;
        std::size_t answersQueued;
    };

    static int onLoggedPacket(const nlmsghdr* message, void* context) {
        auto& taken = *static_cast<LoggedPackets*>(context);
        nlattr* attributes[NFULA_MAX + 1] = {};
        if (nflog_nlmsg_parse(message, attributes) < 0 || attributes[NFULA_PAYLOAD] == nullptr ||
            attributes[NFULA_PACKET_HDR] == nullptr) {
            return MNL_CB_OK;
        }
        const auto* header =
            static_cast<const nfulnl_msg_packet_hdr*>(mnl_attr_get_payload(attributes[NFULA_PACKET_HDR]));
        const std::span<const std::uint8_t> packet{
            static_cast<const std::uint8_t*>(mnl_attr_get_payload(attributes[NFULA_PAYLOAD])),
            mnl_attr_get_payload_len(attributes[NFULA_PAYLOAD])};
        // Queries are copied on their way out, answers on their way in. The only SYNs copied are
        // those on loopback, which the filter lets through unasked. A query counts for the user whose
        // socket sent it; one the kernel sent for no process asks nothing of ours.
        Impl& host = *taken.host;
        if (header->hook == hookLocalOut) {
            if (const auto user = attributeU32(attributes[NFULA_UID])) {
                const unsigned output = attributeU32(attributes[NFULA_IFINDEX_OUTDEV]).value_or(0);
                if (!host.dns.follow(packet, *user, output)) (void)host.dns.noteQuery(packet, *user, output);
            }
        } else if (const unsigned loopback = host.loopbackIndex.load(),
                   input = attributeU32(attributes[NFULA_IFINDEX_INDEV]).value_or(0);
                   !host.loopbackAnswersOnly.load() || (loopback != 0 && input == loopback)) {
            taken.answersQueued += host.dns.queueAnswers(packet, input);
        }
        return MNL_CB_OK;
    }

    // No file is no configuration, and every value at its default: filtering on.
    bool configurationEnablesFilter() const {
        const auto current = configuration.current();
        return !current || current->enabled;
    }

    // Makes a provider and starts it. Under lifecycleMutex, which it releases before the provider
    // starts, so that a slow start holds up no stop.
    void startProvider(std::unique_lock<std::mutex>& lifecycle, const NetworkFilterStartCompletion& complete) {
        std::unique_ptr<NetworkFilterDataProvider> made = factory ? factory(*this) : nullptr;
        if (!made) {
            {
                std::lock_guard lock(stateMutex);
                state = State::failed;
            }
            lifecycle.unlock();
            complete(NetworkFilterError{NetworkFilterError::Code::invalidState, "No provider was made."});
            return;
        }
        NetworkFilterDataProvider* started = made.get();
        std::unique_ptr<NetworkFilterDataProvider> previous;
        {
            std::lock_guard lock(stateMutex);
            previous = std::exchange(provider, std::move(made));
            activeProvider = started;
            state = State::started;
        }
        lifecycle.unlock();
        previous.reset();
        const auto failed = [this, started] {
            stopFiltering();
            std::lock_guard lock(stateMutex);
            if (provider.get() != started || state != State::started) return;
            activeProvider = nullptr;
            state = State::failed;
        };
        std::weak_ptr<Impl> weak = weak_from_this();
        try {
            started->startFilter([weak, failed, complete](std::optional<NetworkFilterError> error) {
                if (error) {
                    if (const auto impl = weak.lock()) failed();
                }
                complete(std::move(error));
            });
        } catch (const std::exception& failure) {
            failed();
            complete(NetworkFilterError{NetworkFilterError::Code::invalidState,
                                        std::string("The provider failed to start: ") + failure.what()});
        }
    }

    // Removes the chains, answers what is queued and stops a started provider with the reason
    // through its own stop path. Under lifecycleMutex.
    void stopProvider(NetworkFilterStopReason reason, State next) {
        stopFiltering();
        NetworkFilterDataProvider* stopping = nullptr;
        {
            std::lock_guard lock(stateMutex);
            if (state == State::started) stopping = provider.get();
            if (state != State::idle && state != State::stopped) state = next;
            activeProvider = nullptr;
        }
        if (stopping == nullptr) return;
        try {
            stopping->stopFilter(reason, [] {});
        } catch (...) {
            options.diagnostics(LogLevel::error, "The provider failed to stop.");
        }
    }

    // Follows "enabled" in the configuration file while the host runs: off stops the provider and
    // leaves the program idle, on starts a new one.
    void watchConfiguration() {
        enterNamespace();
        std::unique_lock wait(watchMutex);
        while (!watchStopping) {
            watchWake.wait_for(wait, options.configurationCheckInterval);
            if (watchStopping) break;
            wait.unlock();
            followConfiguration();
            followConsoleUser();
            wait.lock();
        }
    }

    void followConfiguration() {
        const bool enabled = configurationEnablesFilter();
        std::unique_lock lifecycle(lifecycleMutex);
        State current;
        {
            std::lock_guard lock(stateMutex);
            current = state;
        }
        if (!enabled && (current == State::started || current == State::failed)) {
            stopProvider(NetworkFilterStopReason::configurationDisabled, State::disabled);
            options.diagnostics(LogLevel::defaultLevel,
                                "The filter configuration disables the filter: stopped filtering until it is enabled.");
        } else if (enabled && current == State::disabled) {
            options.diagnostics(LogLevel::defaultLevel, "The filter configuration enables the filter: starting it.");
            startProvider(lifecycle, [this](std::optional<NetworkFilterError> error) {
                if (error) {
                    options.diagnostics(LogLevel::error, "The filter did not start: " + error->localizedDescription);
                }
            });
        }
    }

    // The console user changes with the session at the console (a switch of users, a login): its
    // records keep their shares, and its flows take the kept queue.
    void followConsoleUser() {
        const auto user = consoleUser();
        std::lock_guard lock(stateMutex);
        keepConsoleUsersShares(user);
        if (!filtering || keptQueueUser == user) return;
        if (auto failure = chains.keep(keptUsers(user))) {
            options.diagnostics(LogLevel::error, "The console user's flows cannot take root's queue: " + *failure);
            return;
        }
        keptQueueUser = user;
    }

    void startWatching() {
        std::lock_guard lock(watchMutex);
        if (watcher.joinable() || watchStopping) return;
        watcher = std::thread([this] { watchConfiguration(); });
    }

    // Not from the watcher itself.
    void stopWatching() {
        {
            std::lock_guard lock(watchMutex);
            watchStopping = true;
        }
        watchWake.notify_all();
        if (watcher.joinable()) watcher.join();
    }

    Options options;
    int namespaceDescriptor = -1;
    mutable FilterConfigurationFile configuration;
    Clock& clock;
    ConfiguredNameservers nameservers;
    DnsAnswerCache dns;
    std::shared_ptr<SocketProcessFinder> finder;
    BudgetedReads& scans;
    ProcessTokens tokens;
    NetfilterChains chains;
    const std::optional<std::uint64_t> networkNamespaceCookie;
    bool kernelOriginsTried = false;  // under stateMutex
    std::unique_ptr<KernelFlowOrigins> kernelOrigins;
    bool consoleUserKept = false;            // under stateMutex
    std::optional<uid_t> keptConsoleUser{};  // under stateMutex

    std::mutex lifecycleMutex;  // one start or stop at a time
    std::mutex stateMutex;      // state, filtering and the sockets and threads below
    State state = State::idle;
    bool filtering = false;
    NetworkFilterProviderFactory factory;  // kept to start a new provider when the filter is enabled again
    std::unique_ptr<NetworkFilterDataProvider> provider;
    std::atomic<NetworkFilterDataProvider*> activeProvider{nullptr};

    std::mutex watchMutex;  // watchStopping and the watcher
    std::condition_variable watchWake;
    bool watchStopping = false;
    std::thread watcher;

    MnlSocket queueSocket;
    MnlSocket keptQueueSocket;    // bound to the kept queue: root's and the console user's flows
    MnlSocket systemQueueSocket;  // bound to the system accounts' queue
    MnlSocket logSocket;
    QueueContext queueContext{this, FilterQueue::shared};
    QueueContext keptQueueContext{this, FilterQueue::kept};
    QueueContext systemQueueContext{this, FilterQueue::systemAccounts};
    std::optional<uid_t> keptQueueUser{};  // the console user the chains keep, under stateMutex
    std::string socketError = "the netlink sockets are closed";
    int wakeDescriptor = -1;     // ends the workers' waits
    int logWakeDescriptor = -1;  // a worker queued answers, or the log thread is to stop
    std::atomic<bool> draining{false};
    std::atomic<bool> logStopping{false};
    std::vector<char> logBuffer = std::vector<char>(receiveBufferSize);  // takeLogged's
    DnsLogTaker logTaker{[this] { return takeLogged(); }};
    std::atomic<bool> refusing{false};  // while the chains that reject refused packets are in place
    // Whether answers teach only when they arrive on loopback (readConntrackChecksum), and its index.
    std::atomic<bool> loopbackAnswersOnly{true};
    std::atomic<unsigned> loopbackIndex{0};
    // Flows being decided, each with the packets of the same flow that arrived meanwhile.
    std::mutex decidingMutex;
    std::unordered_map<std::string, std::vector<QueuedPacket>> deciding;
    std::vector<std::thread> workers;
    std::thread logThread;
    // Paused flows; a worker is woken through readyDescriptor when one is ready.
    int readyDescriptor = -1;
    PausedFlows<PendingFlow> paused{
        PausedFlows<PendingFlow>::Limits{options.kernelQueueCapacity, options.pausedFlowsPerUser,
                                         options.pausedFlowsOfOtherUsers,
                                         netfilterFirstOrdinaryUser(options.chains.loginDefinitions)},
        clock, [this] { return consoleUser(); }, [this] { signal(readyDescriptor); }};
    std::atomic<bool> pauseTimerStopping{false};
    std::thread pauseTimer;
    // How the host's own waits (a scan, room for one) resume a flow: they may end after the host is gone.
    std::shared_ptr<NetworkFilterFlowResumer> resumer = std::make_shared<NetworkFilterFlowResumer>(*this);
    // The scans hold the finder, never the host, which may be gone first.
    std::shared_ptr<SocketScans> socketScans = SocketScans::make(
        scans, clock,
        [finder = finder](const SocketIdentity& socket, SocketProcessFinder::Search search,
                          const SocketProcessFinder::Late& late) {
            SocketScans::Found found;
            found.first = finder->find(socket.inode, socket.owner, late, &found.second, search);
            return found;
        },
        [resumer = resumer](const Uuid& flow) { resumer->resume(flow); },
        SocketScans::Options{options.processScanDeadline, options.processScanLimit, otherUsersScans});
};

LinuxNetworkFilterHost::LinuxNetworkFilterHost(Options options) : impl_(std::make_shared<Impl>(std::move(options))) {}

LinuxNetworkFilterHost::~LinuxNetworkFilterHost() { stop(NetworkFilterStopReason::none); }

void LinuxNetworkFilterHost::start(const NetworkFilterProviderFactory& factory,
                                   NetworkFilterStartCompletion completion) {
    auto complete = callOnce(std::move(completion));
    std::unique_lock lifecycle(impl_->lifecycleMutex);
    {
        std::lock_guard lock(impl_->stateMutex);
        if (impl_->state != Impl::State::idle) {
            lifecycle.unlock();
            complete(NetworkFilterError{NetworkFilterError::Code::invalidState, "The filter was already started."});
            return;
        }
    }
    impl_->factory = factory;
    impl_->startWatching();
    if (!impl_->configurationEnablesFilter()) {
        {
            std::lock_guard lock(impl_->stateMutex);
            impl_->state = Impl::State::disabled;
        }
        lifecycle.unlock();
        complete(NetworkFilterError{NetworkFilterError::Code::disabled,
                                    "The filter configuration disables the filter; it starts once it is enabled."});
        return;
    }
    impl_->startProvider(lifecycle, complete);
}

void LinuxNetworkFilterHost::stop(NetworkFilterStopReason reason) {
    impl_->stopWatching();
    std::lock_guard lifecycle(impl_->lifecycleMutex);
    impl_->stopProvider(reason, Impl::State::stopped);
}

bool LinuxNetworkFilterHost::isFiltering() const {
    std::lock_guard lock(impl_->stateMutex);
    return impl_->filtering;
}

DnsAnswerCache& LinuxNetworkFilterHost::dnsAnswers() { return impl_->dns; }

}  // namespace corvagate::platform

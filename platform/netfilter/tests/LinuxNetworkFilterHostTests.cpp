#include "platform/netfilter/LinuxNetworkFilterHost.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libmnl/libmnl.h>
#include <libnetfilter_queue/libnetfilter_queue.h>
#include <linux/netfilter/nfnetlink_queue.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/netfilter/KernelFlowOrigins.hpp"
#include "platform/netfilter/KernelFlowOriginsRecords.h"
#include "platform/netfilter/PrivateNetworkNamespace.hpp"
#include "platform/process/BudgetedReads.hpp"
#include "platform/process/ProcProcess.hpp"
#include "platform/process/ProcessAuditToken.hpp"
#include "testing/DnsTestPackets.hpp"
#include "testing/FakeSocketOwner.hpp"
#include "testing/GenerousWait.hpp"
#include "testing/ManualClock.hpp"
#include "testing/ManualWorkerThreads.hpp"
#include "testing/NamespacedFilterHost.hpp"
#include "testing/StillClock.hpp"
#include "testing/TemporaryDirectory.hpp"
#include "testing/TestSocket.hpp"
#include "testing/TestUsers.hpp"

namespace corvagate::platform {
namespace {

constexpr const char* chainPrefix = "CGTEST";

// A provider that starts by applying filter-data settings and decides flows with `decide`,
// keeping every flow it saw.
class TestProvider final : public NetworkFilterDataProvider {
public:
    using Decide = std::function<NetworkFilterNewFlowVerdict(const NetworkFilterFlow&)>;

    TestProvider(NetworkFilterProviderServices& services, Decide decide)
        : services_(services), decide_(std::move(decide)) {}

    void startFilter(NetworkFilterStartCompletion completionHandler) override {
        services_.apply({NetworkFilterAction::filterData}, std::move(completionHandler));
    }
    void stopFilter(NetworkFilterStopReason reason, NetworkFilterStopCompletion completionHandler) override {
        std::lock_guard lock(mutex_);
        stopReason_ = reason;
        completionHandler();
    }
    NetworkFilterNewFlowVerdict handleNewFlow(const NetworkFilterFlow& flow) override {
        {
            std::lock_guard lock(mutex_);
            flows_.push_back(flow);
        }
        changed_.notify_all();
        return decide_ ? decide_(flow) : NetworkFilterNewFlowVerdict::allowVerdict();
    }
    void handle(const NetworkFilterReport&) override {}

    std::vector<NetworkFilterFlow> flows() const {
        std::lock_guard lock(mutex_);
        return flows_;
    }
    // The first flow seen to the remote port, waiting for it when it has not come yet.
    NetworkFilterFlow waitForFlowTo(std::uint16_t port) {
        std::unique_lock lock(mutex_);
        std::optional<NetworkFilterFlow> found;
        changed_.wait_for(lock, generousWait, [&] {
            for (const auto& flow : flows_) {
                if (flow.socketFlow && flow.socketFlow->remoteEndpoint &&
                    flow.socketFlow->remoteEndpoint->port == std::to_string(port)) {
                    found = flow;
                    return true;
                }
            }
            return false;
        });
        if (!found) throw std::runtime_error("no flow to port " + std::to_string(port));
        return *found;
    }
    std::optional<NetworkFilterStopReason> stopReason() const {
        std::lock_guard lock(mutex_);
        return stopReason_;
    }
    NetworkFilterProviderServices& services() { return services_; }

private:
    NetworkFilterProviderServices& services_;
    Decide decide_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<NetworkFilterFlow> flows_;
    std::optional<NetworkFilterStopReason> stopReason_;
};

using Role = TestSocket::Role;

// Loads no kernel records: the host finds processes through /proc.
const KernelFlowOriginsLoader recordsNotLoaded = [](std::string& failure) {
    failure = "not in this case";
    return nullptr;
};

class LinuxNetworkFilterHostTest : public ::testing::Test {
protected:
    // With `nameservers` as the system's: by default the peer's address, and loopback's as a local
    // resolver's.
    LinuxNetworkFilterHost::Options options(const std::vector<std::string>& nameservers = {
                                                PrivateNetworkAddresses::second, "127.0.0.1"}) {
        auto hostOptions = namespacedFilterHostOptions(chainPrefix, directory.path() / "FilterConfiguration.json");
        std::ofstream resolverConfiguration(hostOptions.resolverConfigurations.front());
        for (const std::string& nameserver : nameservers) resolverConfiguration << "nameserver " << nameserver << "\n";
        return hostOptions;
    }

    // Starts a host with a test provider in the calling (namespaced) thread.
    TestProvider* start(LinuxNetworkFilterHost& host, TestProvider::Decide decide = {}) {
        TestProvider* made = nullptr;
        const auto error = startAndWait(host, [&](NetworkFilterProviderServices& services) {
            auto provider = std::make_unique<TestProvider>(services, std::move(decide));
            made = provider.get();
            return provider;
        });
        EXPECT_EQ(error, std::nullopt) << (error ? error->localizedDescription : "");
        return made;
    }

    // Scans of /proc that run one by one when the test says, on a clock that stands still, so that the
    // flow that began one waits for it however long; the others wait paused, counted.
    struct ScansByHand {
        ScansByHand()
            : scans([this] {
                  BudgetedReads::Options budget;
                  budget.readers = &readers;
                  budget.waitLimitPerUser = 1;
                  return budget;
              }()) {}
        ManualWorkerThreads readers;
        StillClock still;
        BudgetedReads scans;
        std::atomic<int> waitingForScan{0};
    };
    LinuxNetworkFilterHost::Options options(ScansByHand& byHand) {
        auto hostOptions = options();
        hostOptions.processScans = &byHand.scans;
        hostOptions.clock = &byHand.still;
        hostOptions.diagnostics = [&byHand](LogLevel, std::string_view message) {
            if (message.starts_with("A flow waits paused for the scan of its socket")) ++byHand.waitingForScan;
        };
        return hostOptions;
    }
    // Whatever fails, the scans run while the host stops: a flow that began one waits for it, and a
    // flow still coming in as the test ends (a client's SYN sent again on a loaded machine) may
    // begin another after those pending were run.
    struct RunScansAtEnd {
        ManualWorkerThreads& readers;
        LinuxNetworkFilterHost& host;
        ~RunScansAtEnd() {
            std::atomic<bool> stopped{false};
            std::thread running([&] {
                while (!stopped.load()) {
                    if (readers.runPending() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
            host.stop(NetworkFilterStopReason::userInitiated);
            stopped.store(true);
            running.join();
            readers.runPending();
        }
    };

    void inPrivateNamespace(const std::function<void()>& body) {
        if (const auto reason = runInPrivateNetworkNamespace(body)) GTEST_SKIP() << *reason;
    }

    // Runs `body` in a private namespace twice, given host options that find processes from the
    // kernel's records, then through /proc.
    void fromKernelThenThroughProc(const std::function<void(LinuxNetworkFilterHost::Options, bool fromKernel)>& body) {
        for (const auto& [loader, fromKernel] :
             {std::pair{KernelFlowOriginsLoader(KernelFlowOrigins::load), true}, std::pair{recordsNotLoaded, false}}) {
            SCOPED_TRACE(fromKernel ? "from the kernel" : "through /proc");
            inPrivateNamespace([&] {
                auto hostOptions = options();
                hostOptions.loadKernelFlowOrigins = loader;
                body(std::move(hostOptions), fromKernel);
            });
        }
    }

    TemporaryDirectory directory;
};

TEST_F(LinuxNetworkFilterHostTest, TcpConnectAndUdpSendReachTheProviderWithTheirFlowAndProcess) {
    inPrivateNamespace([&] {
        LinuxNetworkFilterHost host(options());
        TestProvider* provider = start(host);
        ASSERT_TRUE(provider);

        const TestSocket listener(Role::tcpListener, PrivateNetworkAddresses::second);
        const TestSocket tcpClient(Role::tcpClient, PrivateNetworkAddresses::first);
        ASSERT_TRUE(tcpClient.connectTo(PrivateNetworkAddresses::second, listener.port()));
        const TestSocket receiver(Role::udp, PrivateNetworkAddresses::second);
        const TestSocket udpClient(Role::udp, PrivateNetworkAddresses::first);
        const sockaddr_in target = TestSocket::socketAddress(PrivateNetworkAddresses::second, receiver.port());
        ASSERT_EQ(
            ::sendto(udpClient.descriptor(), "hi", 2, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target), 2);
        char received[2];
        ASSERT_EQ(::recv(receiver.descriptor(), received, sizeof received, 0), 2);
        // UDP-Lite is the UDP flow it is: its ports and its process.
        const TestSocket liteReceiver(Role::udpLite, PrivateNetworkAddresses::second);
        const TestSocket liteClient(Role::udpLite, PrivateNetworkAddresses::first);
        const sockaddr_in liteTarget = TestSocket::socketAddress(PrivateNetworkAddresses::second, liteReceiver.port());
        ASSERT_EQ(::sendto(liteClient.descriptor(), "hi", 2, 0, reinterpret_cast<const sockaddr*>(&liteTarget),
                           sizeof liteTarget),
                  2);
        ASSERT_EQ(::recv(liteReceiver.descriptor(), received, sizeof received, 0), 2);

        const auto expectedToken = readProcessAuditToken(::getpid());
        ASSERT_TRUE(expectedToken);
        const auto tokenBytes = expectedToken->bytes();
        for (const auto& [client, server, protocol] :
             {std::tuple{&tcpClient, &listener, 6}, std::tuple{&udpClient, &receiver, 17},
              std::tuple{&liteClient, &liteReceiver, 136}}) {
            const NetworkFilterFlow flow = provider->waitForFlowTo(server->port());
            EXPECT_EQ(flow.direction, NetworkFilterFlowDirection::outbound);
            ASSERT_TRUE(flow.socketFlow);
            EXPECT_EQ(flow.socketFlow->socketProtocol, protocol);
            EXPECT_EQ(flow.socketFlow->localEndpoint,
                      (NetworkFilterHostEndpoint{PrivateNetworkAddresses::first, std::to_string(client->port())}));
            EXPECT_EQ(flow.socketFlow->remoteEndpoint,
                      (NetworkFilterHostEndpoint{PrivateNetworkAddresses::second, std::to_string(server->port())}));
            EXPECT_EQ(flow.socketFlow->remoteHostname, std::nullopt);
            ASSERT_TRUE(flow.sourceProcessAuditToken) << "protocol " << protocol;
            EXPECT_EQ(*flow.sourceProcessAuditToken, std::vector<std::uint8_t>(tokenBytes.begin(), tokenBytes.end()));
            EXPECT_EQ(flow.sourceAppAuditToken, flow.sourceProcessAuditToken);
            const auto token = ProcessAuditToken::fromBytes(*flow.sourceProcessAuditToken);
            EXPECT_EQ(static_cast<pid_t>(token->pid), ::getpid());
            const auto executable = std::filesystem::read_symlink("/proc/" + std::to_string(token->pid) + "/exe");
            EXPECT_EQ(executable, std::filesystem::read_symlink("/proc/self/exe"));
        }
        host.stop(NetworkFilterStopReason::userInitiated);
        EXPECT_EQ(provider->stopReason(), NetworkFilterStopReason::userInitiated);
    });
}

// The kernel's records of who connected or sent, and /proc where they cannot be loaded: the same
// process either way, and the way taken said once.
TEST_F(LinuxNetworkFilterHostTest, FlowsHaveTheirProcessFromTheKernelOrThroughProcWhenItsRecordsDoNotLoad) {
    const KernelFlowOriginsLoader failing = [](std::string& failure) {
        failure = "injected failure";
        return nullptr;
    };
    for (const auto& [loader, expectedLine, fromKernel] :
         {std::tuple{KernelFlowOriginsLoader(KernelFlowOrigins::load),
                     std::string("Finding the process of each outbound flow from the kernel."), true},
          std::tuple{failing,
                     std::string("Finding the process of each flow through /proc: the kernel's flow records "
                                 "are not available (injected failure)."),
                     false}}) {
        SCOPED_TRACE(expectedLine);
        inPrivateNamespace([&] {
            std::mutex linesMutex;
            std::vector<std::string> lines;
            auto hostOptions = options();
            hostOptions.loadKernelFlowOrigins = loader;
            hostOptions.diagnostics = [&](LogLevel, std::string_view line) {
                std::lock_guard lock(linesMutex);
                lines.emplace_back(line);
            };
            LinuxNetworkFilterHost host(hostOptions);
            TestProvider* provider = start(host);
            ASSERT_TRUE(provider);

            const TestSocket listener(Role::tcpListener, PrivateNetworkAddresses::second);
            const TestSocket receiver(Role::udp, PrivateNetworkAddresses::second);
            const auto expectedToken = readProcessAuditToken(::getpid());
            ASSERT_TRUE(expectedToken);
            const auto tokenBytes = expectedToken->bytes();
            for (int round = 0; round < 2; ++round) {
                const TestSocket tcpClient(Role::tcpClient, PrivateNetworkAddresses::first);
                ASSERT_TRUE(tcpClient.connectTo(PrivateNetworkAddresses::second, listener.port()));
                const TestSocket udpClient(Role::udp, PrivateNetworkAddresses::first);
                const sockaddr_in target = TestSocket::socketAddress(PrivateNetworkAddresses::second, receiver.port());
                ASSERT_EQ(::sendto(udpClient.descriptor(), "hi", 2, 0, reinterpret_cast<const sockaddr*>(&target),
                                   sizeof target),
                          2);
                char received[2];
                ASSERT_EQ(::recv(receiver.descriptor(), received, sizeof received, 0), 2);
                for (const TestSocket* client : {&tcpClient, &udpClient}) {
                    const std::string localPort = std::to_string(client->port());
                    std::optional<NetworkFilterFlow> flow;
                    for (const auto& seen : provider->flows()) {
                        if (seen.socketFlow->localEndpoint->port == localPort) flow = seen;
                    }
                    ASSERT_TRUE(flow && flow->sourceProcessAuditToken) << "local port " << localPort;
                    EXPECT_EQ(*flow->sourceProcessAuditToken,
                              std::vector<std::uint8_t>(tokenBytes.begin(), tokenBytes.end()));
                    // Only the kernel's record knows which image opened the flow.
                    EXPECT_EQ(flow->sourceProcessImage.has_value(), fromKernel);
                }
            }
            host.stop(NetworkFilterStopReason::userInitiated);
            std::lock_guard lock(linesMutex);
            // Said once, with what the hooks the kernel lacks cost after it.
            const auto said = std::count_if(lines.begin(), lines.end(),
                                            [&](const std::string& line) { return line.starts_with(expectedLine); });
            EXPECT_EQ(said, 1);
            if (fromKernel) {
                const KernelFlowOriginHooks hooks = KernelFlowOrigins::hooksOfRunningKernel();
                const auto sayingLacks = [&](const char* release) {
                    return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) {
                        return line.starts_with(expectedLine) && line.find(release) != std::string::npos;
                    });
                };
                EXPECT_EQ(sayingLacks("(Linux 6.4)"), hooks.connectedUdpSends ? 0 : 1);
                EXPECT_EQ(sayingLacks("(Linux 6.10)"), hooks.execs ? 0 : 1);
            }
        });
    }
}

// Whether another socket has bound netfilter's queue `queue` in the calling thread's namespace: a
// bind of this one's is refused then (EPERM). Nothing when the kernel does not answer either way.
std::optional<bool> queueBoundElsewhere(std::uint16_t queue) {
    mnl_socket* socket = mnl_socket_open(NETLINK_NETFILTER);
    if (socket == nullptr) return std::nullopt;
    std::optional<bool> bound;
    std::vector<char> buffer(static_cast<std::size_t>(MNL_SOCKET_BUFFER_SIZE));
    nlmsghdr* message = nfq_nlmsg_put(buffer.data(), NFQNL_MSG_CONFIG, queue);
    nfq_nlmsg_cfg_put_cmd(message, AF_INET, NFQNL_CFG_CMD_BIND);
    message->nlmsg_flags |= NLM_F_ACK;
    if (mnl_socket_bind(socket, 0, MNL_SOCKET_AUTOPID) == 0 &&
        mnl_socket_sendto(socket, message, message->nlmsg_len) >= 0) {
        const ssize_t received = mnl_socket_recvfrom(socket, buffer.data(), buffer.size());
        if (received > 0) {
            const int answer = mnl_cb_run(buffer.data(), static_cast<std::size_t>(received), 0,
                                          mnl_socket_get_portid(socket), nullptr, nullptr);
            if (answer >= 0 || errno == EPERM) bound = answer < 0;
        }
    }
    mnl_socket_close(socket);  // gives the queue back, had it been bound here
    return bound;
}

// A killed filter leaves its chains, which queue to its number the moment a new one binds it: the
// kernel's records are kept before the queue is bound, so that every packet the filter takes was
// sent while they were.
TEST_F(LinuxNetworkFilterHostTest, TheKernelRecordsAreKeptBeforeTheQueueIsBound) {
    inPrivateNamespace([&] {
        auto hostOptions = options();
        std::optional<bool> boundAtLoad;
        hostOptions.loadKernelFlowOrigins = [&](std::string& failure) {
            boundAtLoad = queueBoundElsewhere(hostOptions.chains.queueNumber);
            return KernelFlowOrigins::load(failure);
        };
        LinuxNetworkFilterHost host(hostOptions);
        ASSERT_TRUE(start(host));
        EXPECT_EQ(boundAtLoad, false);
        EXPECT_EQ(queueBoundElsewhere(hostOptions.chains.queueNumber), true) << "bound once the host runs";
        host.stop(NetworkFilterStopReason::userInitiated);
    });
}

// A process that sends and at once exec's another program: its flow carries the file it ran when it
// sent, not the one it runs by the time the flow is decided.
TEST_F(LinuxNetworkFilterHostTest, AFlowCarriesTheFileItsSenderRanThenNotTheProgramItExecsNext) {
    inPrivateNamespace([&] {
        LinuxNetworkFilterHost host(options());
        TestProvider* provider = start(host);
        ASSERT_TRUE(provider);
        const TestSocket receiver(Role::udp, PrivateNetworkAddresses::second);
        const sockaddr_in target = TestSocket::socketAddress(PrivateNetworkAddresses::second, receiver.port());
        int execd[2];
        ASSERT_EQ(::pipe2(execd, O_CLOEXEC), 0);
        const pid_t child = ::fork();
        if (child == 0) {
            const int sender = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (::sendto(sender, "hi", 2, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 2)
                ::_exit(126);
            char* const argv[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
            ::execv("/bin/sleep", argv);
            ::_exit(127);
        }
        ASSERT_GT(child, 0);
        ::close(execd[1]);
        char byte = 0;
        (void)!::read(execd[0], &byte, 1);  // the end of the pipe once the exec is done
        ::close(execd[0]);

        const NetworkFilterFlow flow = provider->waitForFlowTo(receiver.port());
        const auto runningNow = readExecutableFile(AT_FDCWD, ("/proc/" + std::to_string(child) + "/exe").c_str());
        const auto sender = readExecutableFile(AT_FDCWD, "/proc/self/exe");  // the child's before its exec
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        ASSERT_TRUE(flow.sourceProcessAuditToken && flow.sourceProcessImage && flow.sourceProcessImage->executable);
        EXPECT_EQ(static_cast<pid_t>(ProcessAuditToken::fromBytes(*flow.sourceProcessAuditToken)->pid), child);
        ASSERT_TRUE(runningNow && sender);
        EXPECT_TRUE(isRecordedExecutable(*flow.sourceProcessImage->executable, *sender));
        EXPECT_FALSE(isRecordedExecutable(*flow.sourceProcessImage->executable, *runningNow));
    });
}

// A process for the test below, running as a user of the test's own (so that the records it pushes
// out are none of another test's, whose kernel programs see its sends too): told by a byte, it
// connects to `target` over TCP (its SYN waits in the queue) or sends it a datagram, from a socket it
// keeps, then sends to ports of its own address until the share of the records its sends take has
// made way for newer ones, and says so; told another byte, it execs sleep ('e') or stays.
struct SenderWithoutRecord {
    pid_t pid = -1;
    int go = -1;
    int done = -1;  // ends once it exec'd

    SenderWithoutRecord(const sockaddr_in& target, bool tcp) {
        const uid_t user = testUser(0);
        int goPipe[2], donePipe[2];
        if (::pipe2(goPipe, O_CLOEXEC) != 0 || ::pipe2(donePipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) ::_exit(125);
            char byte = 0;
            if (::read(goPipe[0], &byte, 1) != 1) ::_exit(0);
            // Kept across the exec.
            const int sender = ::socket(AF_INET, tcp ? SOCK_STREAM | SOCK_NONBLOCK : SOCK_DGRAM, 0);
            const auto* address = reinterpret_cast<const sockaddr*>(&target);
            if (tcp ? ::connect(sender, address, sizeof target) != 0 && errno != EINPROGRESS
                    : ::sendto(sender, "hi", 2, 0, address, sizeof target) != 2)
                ::_exit(126);
            const int pushing = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            for (std::uint16_t port = 1; port <= CG_RECORD_OWNER_SHARE; ++port) {
                const sockaddr_in own = TestSocket::socketAddress(PrivateNetworkAddresses::first, port);
                (void)::sendto(pushing, "hi", 2, 0, reinterpret_cast<const sockaddr*>(&own), sizeof own);
            }
            if (::write(donePipe[1], "x", 1) != 1 || ::read(goPipe[0], &byte, 1) != 1) ::_exit(0);
            if (byte == 'e') ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
            while (true) ::pause();
        }
        ::close(goPipe[0]);
        ::close(donePipe[1]);
        go = goPipe[1];
        done = donePipe[0];
    }
    ~SenderWithoutRecord() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(go);
        ::close(done);
    }
    // Sends, pushes its record out, then execs or stays, and returns once it did.
    bool sendThen(bool exec) {
        char byte = 0;
        if (::write(go, "s", 1) != 1 || ::read(done, &byte, 1) != 1 || ::write(go, exec ? "e" : "k", 1) != 1)
            return false;
        return !exec || ::read(done, &byte, 1) == 0;
    }
};

// A flow whose kernel record is gone (its user's own later sends pushed it out, as a user that floods
// the records does to itself) is never the program its sender exec'd after it sent. A UDP flow then
// has no process: its sender may have let the socket go. A TCP flow is found through /proc, where the
// process that holds its socket may run another program by now: it keeps a holder only while that
// one runs the image it ran since before the records began, and so when the flow was sent, and then
// with that image; a process started since, or one that exec'd since, gives it no process.
TEST_F(LinuxNetworkFilterHostTest, AFlowWithoutItsRecordIsNeverTheProgramItsSenderExecdAfterward) {
    inPrivateNamespace([&] {
        const TestSocket gate(Role::udp, PrivateNetworkAddresses::second);
        std::promise<void> open;
        const std::shared_future<void> opened = open.get_future().share();
        auto hostOptions = options();
        hostOptions.workerCount = 1;  // held on the gate's flow until every sender is done
        const struct {
            const char* name;
            bool tcp;
            bool beforeRecords;
            bool execs;
            bool keepsProcess;
        } cases[] = {
            {"TCP, started after the records began, exec'd", true, false, true, false},
            {"TCP, from before them", true, true, false, true},
            {"TCP, from before them, exec'd", true, true, true, false},
            {"UDP, from before them", false, true, false, false},
        };
        std::vector<std::unique_ptr<TestSocket>> receivers;
        std::vector<std::unique_ptr<SenderWithoutRecord>> senders(std::size(cases));
        const auto target = [&](std::size_t index) {
            return TestSocket::socketAddress(PrivateNetworkAddresses::second, receivers[index]->port());
        };
        for (std::size_t index = 0; index < std::size(cases); ++index) {
            receivers.push_back(std::make_unique<TestSocket>(cases[index].tcp ? Role::tcpListener : Role::udp,
                                                             PrivateNetworkAddresses::second));
            if (cases[index].beforeRecords)
                senders[index] = std::make_unique<SenderWithoutRecord>(target(index), cases[index].tcp);
        }
        LinuxNetworkFilterHost host(hostOptions);
        TestProvider* provider = start(host, [&](const NetworkFilterFlow& flow) {
            if (flow.socketFlow->remoteEndpoint->port == std::to_string(gate.port())) opened.wait();
            return NetworkFilterNewFlowVerdict::allowVerdict();
        });
        ASSERT_TRUE(provider);
        // Opened at the latest as the test ends, so that the host's stop never waits on the gate.
        struct Opening {
            std::promise<void>& gate;
            bool opened = false;
            void now() {
                if (!std::exchange(opened, true)) gate.set_value();
            }
            ~Opening() { now(); }
        } opening{open};
        const TestSocket gateSender(Role::udp, PrivateNetworkAddresses::first);
        const sockaddr_in gateTarget = TestSocket::socketAddress(PrivateNetworkAddresses::second, gate.port());
        ASSERT_EQ(::sendto(gateSender.descriptor(), "hi", 2, 0, reinterpret_cast<const sockaddr*>(&gateTarget),
                           sizeof gateTarget),
                  2);
        (void)provider->waitForFlowTo(gate.port());
        for (std::size_t index = 0; index < std::size(cases); ++index) {
            if (!senders[index])
                senders[index] = std::make_unique<SenderWithoutRecord>(target(index), cases[index].tcp);
            ASSERT_TRUE(senders[index]->sendThen(cases[index].execs)) << cases[index].name;
        }
        opening.now();

        const auto testProgram = readExecutableFile(AT_FDCWD, "/proc/self/exe");
        ASSERT_TRUE(testProgram);
        // Without the exec hooks nothing tells that a holder did not exec: no holder is kept.
        const bool execsKnown = KernelFlowOrigins::hooksOfRunningKernel().execs;
        for (std::size_t index = 0; index < std::size(cases); ++index) {
            SCOPED_TRACE(cases[index].name);
            const NetworkFilterFlow flow = provider->waitForFlowTo(receivers[index]->port());
            if (!cases[index].keepsProcess || !execsKnown) {
                EXPECT_EQ(flow.sourceProcessAuditToken, std::nullopt);
                continue;
            }
            ASSERT_TRUE(flow.sourceProcessAuditToken && flow.sourceProcessImage && flow.sourceProcessImage->executable);
            EXPECT_EQ(static_cast<pid_t>(ProcessAuditToken::fromBytes(*flow.sourceProcessAuditToken)->pid),
                      senders[index]->pid);
            EXPECT_TRUE(isRecordedExecutable(*flow.sourceProcessImage->executable, *testProgram));
        }
        host.stop(NetworkFilterStopReason::userInitiated);
    });
}

// A UDP socket connected to its peer and handed to a child that runs another program, which sends
// on it and execs sleep: the flow is the sender's, with the program it ran when it sent, from the
// kernel's record of the send; never the connecting process's, which sent nothing, nor sleep. A
// kernel without netfilter programs records the socket as it connects, and the flow is the
// connecting program's, still never sleep. Without the kernel's records, the socket's holders run
// different programs, and the flow has no process.
TEST_F(LinuxNetworkFilterHostTest, AConnectedUdpSocketsFlowIsItsSendersNeverItsConnectors) {
    const auto shell = readExecutableFile(AT_FDCWD, "/bin/sh");
    const auto sleep = readExecutableFile(AT_FDCWD, "/bin/sleep");
    ASSERT_TRUE(shell && sleep);
    fromKernelThenThroughProc([&](LinuxNetworkFilterHost::Options hostOptions, bool fromKernel) {
        LinuxNetworkFilterHost host(hostOptions);
        TestProvider* provider = start(host);
        ASSERT_TRUE(provider);
        const TestSocket receiver(Role::udp, PrivateNetworkAddresses::second);
        const sockaddr_in target = TestSocket::socketAddress(PrivateNetworkAddresses::second, receiver.port());
        int started[2];
        ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
        // The connecting process, in a process group of its own with the shell it starts, whose
        // pid it says.
        const pid_t connector = ::fork();
        if (connector == 0) {
            ::setpgid(0, 0);
            const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
            if (socket < 0 || ::connect(socket, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 ||
                ::dup2(socket, 9) != 9)
                ::_exit(126);
            const pid_t sender = ::fork();
            if (sender == 0) {
                char* const argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                                      const_cast<char*>("printf hi >&9; exec sleep 30"), nullptr};
                ::execv("/bin/sh", argv);
                ::_exit(127);
            }
            (void)!::write(started[1], &sender, sizeof sender);
            while (true) ::pause();
        }
        ASSERT_GT(connector, 0);
        ::close(started[1]);
        pid_t sender = -1;
        const bool told = ::read(started[0], &sender, sizeof sender) == sizeof sender;
        ::close(started[0]);
        const NetworkFilterFlow flow = provider->waitForFlowTo(receiver.port());
        ::kill(-connector, SIGKILL);
        ::kill(connector, SIGKILL);
        ::waitpid(connector, nullptr, 0);
        ASSERT_TRUE(told);
        if (!fromKernel) {
            EXPECT_EQ(flow.sourceProcessAuditToken, std::nullopt);
            return;
        }
        ASSERT_TRUE(flow.sourceProcessAuditToken && flow.sourceProcessImage && flow.sourceProcessImage->executable);
        const auto& sent = *flow.sourceProcessImage->executable;
        if (KernelFlowOrigins::hooksOfRunningKernel().connectedUdpSends) {
            EXPECT_EQ(static_cast<pid_t>(ProcessAuditToken::fromBytes(*flow.sourceProcessAuditToken)->pid), sender);
            EXPECT_TRUE(isRecordedExecutable(sent, *shell));
        } else {
            EXPECT_EQ(static_cast<pid_t>(ProcessAuditToken::fromBytes(*flow.sourceProcessAuditToken)->pid), connector);
            EXPECT_TRUE(isRecordedExecutable(sent, *readExecutableFile(AT_FDCWD, "/proc/self/exe")));
        }
        EXPECT_FALSE(isRecordedExecutable(sent, *sleep));
    });
}

// Waits, up to a generous deadline, until the condition holds.
bool waitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 3000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return condition();
}

// Another user's socket that sends on the addresses of a socket it does not own (IP_PKTINFO naming
// no source, so that the route gives it that socket's own) is never decided as that socket's
// process: not from the record of that socket's sends, nor from the holders of the socket the
// kernel's tables find for the addresses. Both users are ordinary users here, whose connections
// the chains leave to the queue.
TEST_F(LinuxNetworkFilterHostTest, AnotherUsersSendOnASocketsAddressesIsNeverDecidedAsThatSocketsProcess) {
    fromKernelThenThroughProc([&](LinuxNetworkFilterHost::Options hostOptions, bool) {
        constexpr const char* secondLocal = "10.231.0.3";
        ASSERT_EQ(
            runCommand("/usr/sbin/ip", {"addr", "add", std::string(secondLocal) + "/24", "dev", "cg0"}).exitStatus, 0);
        LinuxNetworkFilterHost host(hostOptions);
        TestProvider* provider = start(host);
        ASSERT_TRUE(provider);
        const TestSocket receiver(Role::udp, PrivateNetworkAddresses::second);
        const sockaddr_in target = TestSocket::socketAddress(PrivateNetworkAddresses::second, receiver.port());
        const uid_t owner = testUser(0), other = testUser(1);
        const auto becomeUser = [](uid_t user) {
            return ::setgroups(0, nullptr) == 0 && ::setresgid(user, user, user) == 0 &&
                   ::setresuid(user, user, user) == 0;
        };

        // The owner's socket, connected to the peer, sends and stays open; its port is said.
        int said[2];
        ASSERT_EQ(::pipe2(said, O_CLOEXEC), 0);
        const pid_t connector = ::fork();
        if (connector == 0) {
            const sockaddr_in from = TestSocket::socketAddress(PrivateNetworkAddresses::first, 0);
            const int socket = becomeUser(owner) ? ::socket(AF_INET, SOCK_DGRAM, 0) : -1;
            if (socket < 0 || ::bind(socket, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
                ::connect(socket, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 ||
                ::send(socket, "1", 1, 0) != 1)
                ::_exit(10);
            sockaddr_in bound{};
            socklen_t length = sizeof bound;
            (void)::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length);
            (void)!::write(said[1], &bound.sin_port, sizeof bound.sin_port);
            while (true) ::pause();
        }
        ASSERT_GT(connector, 0);
        ::close(said[1]);
        in_port_t port = 0;
        const bool told = ::read(said[0], &port, sizeof port) == sizeof port;
        ::close(said[0]);
        char received = 0;
        const bool arrived = told && ::recv(receiver.descriptor(), &received, 1, 0) == 1;

        // The other user binds the same port on the second address and names no source.
        const pid_t sender = ::fork();
        if (sender == 0) {
            const sockaddr_in from = TestSocket::socketAddress(secondLocal, ntohs(port));
            const int socket = becomeUser(other) ? ::socket(AF_INET, SOCK_DGRAM, 0) : -1;
            if (socket < 0 || ::bind(socket, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0) ::_exit(10);
            ::_exit(sendNamingSource(socket, target, "0.0.0.0", "2") ? 0 : 11);
        }
        int status = -1;
        const bool sent =
            sender > 0 && ::waitpid(sender, &status, 0) == sender && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        const bool bothDecided = sent && waitUntil([&] { return provider->flows().size() >= 2; });
        ::kill(connector, SIGKILL);
        ::waitpid(connector, nullptr, 0);
        ASSERT_TRUE(told && arrived) << "the owner's flow";
        ASSERT_TRUE(bothDecided) << "the other user's send, wait status " << status;

        const auto flows = provider->flows();
        const auto ownersToken = flows[0].sourceProcessAuditToken;
        ASSERT_TRUE(ownersToken);
        EXPECT_EQ(static_cast<pid_t>(ProcessAuditToken::fromBytes(*ownersToken)->pid), connector);
        const NetworkFilterFlow& othersFlow = flows[1];
        ASSERT_TRUE(othersFlow.socketFlow);
        EXPECT_EQ(othersFlow.socketFlow->localEndpoint,
                  (NetworkFilterHostEndpoint{PrivateNetworkAddresses::first, std::to_string(ntohs(port))}))
            << "the very addresses of the owner's flow";
        EXPECT_EQ(othersFlow.sourceProcessAuditToken, std::nullopt)
            << "its own record names the address it is bound to, and the socket the tables find is the owner's";
        host.stop(NetworkFilterStopReason::userInitiated);
    });
}

// Sends a datagram to `target` from a new socket, as `user` in a child; whether it went.
bool sendAsUser(uid_t user, const sockaddr_in& target) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) ::_exit(10);
        const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
        ::_exit(::sendto(sender, "hi", 2, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 2 ? 0 : 11);
    }
    int status = -1;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The console user's records keep shares of their own, however many other users send: here, with no
// shares for other users at all, its flows have their process and another user's have none; once the
// console passes to that user, its flows have theirs.
TEST_F(LinuxNetworkFilterHostTest, TheConsoleUsersFlowsKeepTheirRecordsWhoeverElseSends) {
    inPrivateNamespace([&] {
        const uid_t first = testUser(0), second = testUser(1);
        std::atomic<uid_t> console{first};
        auto hostOptions = options();
        hostOptions.loadKernelFlowOrigins = [](std::string& failure) {
            return KernelFlowOrigins::loadWith({.poolShares = 0}, failure);
        };
        hostOptions.consoleUser = [&]() -> std::optional<uid_t> { return console.load(); };
        LinuxNetworkFilterHost host(hostOptions);
        TestProvider* provider = start(host);
        ASSERT_TRUE(provider);
        // The user of the process of a flow that `user` sends now; none without one.
        const auto sentFlowsUser = [&](uid_t user) -> std::optional<std::uint32_t> {
            const TestSocket receiver(Role::udp, PrivateNetworkAddresses::second);
            EXPECT_TRUE(sendAsUser(user, TestSocket::socketAddress(PrivateNetworkAddresses::second, receiver.port())));
            const NetworkFilterFlow flow = provider->waitForFlowTo(receiver.port());
            if (!flow.sourceProcessAuditToken) return std::nullopt;
            return ProcessAuditToken::fromBytes(*flow.sourceProcessAuditToken)->realUserID;
        };
        EXPECT_EQ(sentFlowsUser(first), first);
        EXPECT_EQ(sentFlowsUser(second), std::nullopt);

        console = second;
        const auto until = std::chrono::steady_clock::now() + generousWait;
        std::optional<std::uint32_t> seen;
        while (!seen && std::chrono::steady_clock::now() < until) seen = sentFlowsUser(second);
        EXPECT_EQ(seen, second) << "once the host follows the console user";
        host.stop(NetworkFilterStopReason::userInitiated);
    });
}

// How many packets netfilter's queue `queue` of the calling thread's namespace holds unanswered, and
// how many it dropped because it was full.
struct QueueCounts {
    unsigned waiting = 0;
    unsigned dropped = 0;
};
std::optional<QueueCounts> queueCounts(std::uint16_t queue) {
    std::ifstream listing("/proc/thread-self/net/netfilter/nfnetlink_queue");
    unsigned number, portId, waiting, copyMode, copyRange, dropped;
    std::string rest;
    while (listing >> number >> portId >> waiting >> copyMode >> copyRange >> dropped && std::getline(listing, rest)) {
        if (number == queue) return QueueCounts{waiting, dropped};
    }
    return std::nullopt;
}

// A datagram to each of `ports` of the peer in turn from one socket, as `user` in a child.
void sendEachAs(uid_t user, const std::vector<std::uint16_t>& ports) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) ::_exit(10);
        const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
        for (const std::uint16_t port : ports) {
            const sockaddr_in target = TestSocket::socketAddress(PrivateNetworkAddresses::second, port);
            (void)::sendto(sender, "!", 1, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
        }
        ::_exit(0);
    }
    int status = -1;
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
}

// Another user's flood fills the shared queue, here with flows held paused so that it stays full,
// and costs root's and the console user's flows nothing: theirs take a queue of their own, which
// follows the console as it changes hands; nor a system account's, whose flows take a queue of the
// system accounts (the test's login definitions make its first user one). A third user's flow still
// goes into the full shared queue.
TEST_F(LinuxNetworkFilterHostTest, AnotherUsersFloodCostsRootAndTheConsoleUserNothing) {
    inPrivateNamespace([&] {
        constexpr std::uint16_t floodPorts = 40000;
        constexpr int queueCapacity = 16;
        const uid_t systemAccount = testUser(0), flooder = testUser(1), console = testUser(2), bystander = testUser(3);
        std::atomic<uid_t> consoleNow{bystander};
        auto hostOptions = options();
        hostOptions.kernelQueueCapacity = queueCapacity;
        hostOptions.pausedFlowsPerUser = hostOptions.pausedFlowsOfOtherUsers = queueCapacity;
        hostOptions.consoleUser = [&]() -> std::optional<uid_t> { return consoleNow.load(); };
        hostOptions.configurationCheckInterval = std::chrono::milliseconds(20);
        hostOptions.chains.loginDefinitions = directory.path() / "login.defs";
        std::ofstream(hostOptions.chains.loginDefinitions) << "UID_MIN " << systemAccount + 1 << "\n";
        const std::uint16_t sharedQueue = hostOptions.chains.queueNumber;
        LinuxNetworkFilterHost host(hostOptions);
        TestProvider* provider = start(host, [&](const NetworkFilterFlow& flow) {
            const int port = std::stoi(flow.socketFlow->remoteEndpoint->port);
            if (port < floodPorts || port >= floodPorts + 2 * queueCapacity)
                return NetworkFilterNewFlowVerdict::allowVerdict();
            return flow.pausable ? NetworkFilterNewFlowVerdict::pauseVerdict(std::chrono::hours(1))
                                 : NetworkFilterNewFlowVerdict::dropVerdict();
        });
        ASSERT_TRUE(provider);

        std::vector<std::uint16_t> ports;
        for (int index = 0; index < 2 * queueCapacity; ++index)
            ports.push_back(static_cast<std::uint16_t>(floodPorts + index));
        sendEachAs(flooder, ports);
        const auto flooded = queueCounts(sharedQueue);
        ASSERT_TRUE(flooded);
        ASSERT_EQ(flooded->waiting, static_cast<unsigned>(queueCapacity)) << "the flood's flows wait paused";
        ASSERT_GT(flooded->dropped, 0u) << "the shared queue was full";

        // Root's own flow, the system account's, and the console user's once the console has passed
        // to it: a datagram the full queue refuses is counted as the send enters it.
        const TestSocket receiver(Role::udp, PrivateNetworkAddresses::second);
        const TestSocket sender(Role::udp, PrivateNetworkAddresses::first);
        const sockaddr_in target = TestSocket::socketAddress(PrivateNetworkAddresses::second, receiver.port());
        ASSERT_EQ(::sendto(sender.descriptor(), "1", 1, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target),
                  1);
        ASSERT_EQ(queueCounts(sharedQueue)->dropped, flooded->dropped) << "root's flow went into the full queue";
        char received = 0;
        EXPECT_EQ(::recv(receiver.descriptor(), &received, 1, 0), 1);

        EXPECT_TRUE(sendAsUser(systemAccount, target));
        ASSERT_EQ(queueCounts(sharedQueue)->dropped, flooded->dropped)
            << "the system account's flow went into the full queue";
        EXPECT_EQ(::recv(receiver.descriptor(), &received, 1, 0), 1);

        consoleNow = console;
        const std::string owner = "--uid-owner " + std::to_string(console);
        ASSERT_TRUE(waitUntil([&] {
            return runCommand("/usr/sbin/iptables", {"-S", std::string(chainPrefix) + "_KEPT"})
                       .outputText.find(owner) != std::string::npos;
        }));
        EXPECT_TRUE(sendAsUser(console, target));
        ASSERT_EQ(queueCounts(sharedQueue)->dropped, flooded->dropped)
            << "the console user's flow went into the full queue";
        EXPECT_EQ(::recv(receiver.descriptor(), &received, 1, 0), 1);

        // What the flood still costs: another user's new flow meets the full shared queue.
        (void)sendAsUser(bystander, target);
        EXPECT_GT(queueCounts(sharedQueue)->dropped, flooded->dropped);
        host.stop(NetworkFilterStopReason::userInitiated);
    });
}

// The further packets of another user's flow that wait beside it for its verdict hold places in the
// shared queue as paused flows do: past its user's room they are dropped, so that one user's flows
// cannot hold the queue with 64 packets each.
TEST_F(LinuxNetworkFilterHostTest, PacketsWaitingBesideAnotherUsersFlowTakeItsRoom) {
    inPrivateNamespace([&] {
        constexpr unsigned room = 4;
        auto hostOptions = options();
        hostOptions.pausedFlowsPerUser = room;
        hostOptions.pausedFlowsOfOtherUsers = 2 * room;
        const std::uint16_t sharedQueue = hostOptions.chains.queueNumber;
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        LinuxNetworkFilterHost host(hostOptions);
        TestProvider* provider = start(host, [&](const NetworkFilterFlow&) {
            released.wait();  // as a prompt would
            return NetworkFilterNewFlowVerdict::allowVerdict();
        });
        ASSERT_TRUE(provider);

        const TestSocket receiver(Role::udp, PrivateNetworkAddresses::second);
        sendEachAs(testUser(0), std::vector<std::uint16_t>(20, receiver.port()));
        // The first waits for its verdict and `room` beside it; the rest were dropped.
        EXPECT_TRUE(waitUntil([&] {
            const auto counts = queueCounts(sharedQueue);
            return counts && counts->waiting == 1 + room;
        })) << queueCounts(sharedQueue).value_or(QueueCounts{}).waiting
            << " wait";
        release.set_value();
        for (unsigned index = 0; index < 1 + room; ++index) {
            char datagram = 0;
            EXPECT_EQ(::recv(receiver.descriptor(), &datagram, 1, 0), 1);
        }
        EXPECT_EQ(provider->flows().size(), 1u);
    });
}

// Sends `count` datagrams "x" to `target` as `user` in a child, from a socket bound to `bound` whose
// source each names (IP_PKTINFO) as `source`.
void sendFromAs(uid_t user, const sockaddr_in& bound, const char* source, const sockaddr_in& target, int count) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) ::_exit(10);
        const int sender = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (::bind(sender, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0) ::_exit(11);
        // Each send's refusal (EPERM) is what is tried: its result is not the child's to judge.
        for (int index = 0; index < count; ++index) (void)sendNamingSource(sender, target, source, "x");
        ::_exit(0);
    }
    int status = -1;
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Once root's connection has had its reply its packets are no longer queued; another user's socket
// that sends on its very addresses and ports (bound to loopback on root's port, naming root's source
// address) still cannot ride it: none of its datagrams reaches the peer, and root's own socket goes
// on sending and receiving untouched.
TEST_F(LinuxNetworkFilterHostTest, AnotherUsersSocketCannotRideRootsConnectionAfterItsReply) {
    inPrivateNamespace([&] {
        auto hostOptions = options();
        hostOptions.consoleUser = [] { return std::optional<uid_t>(); };
        LinuxNetworkFilterHost host(hostOptions);
        TestProvider* provider = start(host);
        ASSERT_TRUE(provider);

        const TestSocket peer(Role::udp, PrivateNetworkAddresses::second);
        const TestSocket root(Role::udp, PrivateNetworkAddresses::first);
        const sockaddr_in peerAddress = TestSocket::socketAddress(PrivateNetworkAddresses::second, peer.port());
        ASSERT_EQ(::connect(root.descriptor(), reinterpret_cast<const sockaddr*>(&peerAddress), sizeof peerAddress), 0);
        const sockaddr_in rootAddress = TestSocket::socketAddress(PrivateNetworkAddresses::first, root.port());
        // Root's datagram `sent`, which the peer answers; what the peer received up to it, and whether
        // root had its answer.
        const auto exchange = [&](char sent) {
            std::string received;
            EXPECT_EQ(::send(root.descriptor(), &sent, 1, 0), 1) << std::strerror(errno);
            char datagram = 0;
            while (::recv(peer.descriptor(), &datagram, 1, 0) == 1) {
                received += datagram;
                if (datagram == sent) break;
            }
            EXPECT_EQ(::sendto(peer.descriptor(), &sent, 1, 0, reinterpret_cast<const sockaddr*>(&rootAddress),
                               sizeof rootAddress),
                      1);
            char answer = 0;
            EXPECT_EQ(::recv(root.descriptor(), &answer, 1, 0), 1) << std::strerror(errno);
            EXPECT_EQ(answer, sent);
            return received;
        };
        EXPECT_EQ(exchange('1'), "1");
        ASSERT_EQ(provider->flows().size(), 1u);

        sendFromAs(testUser(0), TestSocket::socketAddress("127.0.0.1", root.port()), PrivateNetworkAddresses::first,
                   peerAddress, 20);
        EXPECT_EQ(exchange('2'), "2") << "the other user's datagrams rode root's connection";
        EXPECT_EQ(exchange('3'), "3");
        EXPECT_EQ(provider->flows().size(), 1u);
        host.stop(NetworkFilterStopReason::userInitiated);
    });
}

TEST_F(LinuxNetworkFilterHostTest, AnIpv6ConnectReachesTheProviderWithItsProcess) {
    inPrivateNamespace([&] {
        LinuxNetworkFilterHost host(options());
        TestProvider* provider = start(host);
        ASSERT_TRUE(provider);

        const auto address = [](const char* text) {
            sockaddr_in6 result{};
            result.sin6_family = AF_INET6;
            ::inet_pton(AF_INET6, text, &result.sin6_addr);
            return result;
        };
        sockaddr_in6 server = address(PrivateNetworkAddresses::secondIpv6);
        socklen_t length = sizeof server;
        int listener = -1;
        inPeerNetworkNamespace([&] { listener = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0); });
        ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);
        ASSERT_EQ(::listen(listener, 4), 0);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&server), &length);
        const std::uint16_t port = ntohs(server.sin6_port);
        const int client = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        EXPECT_EQ(::connect(client, reinterpret_cast<const sockaddr*>(&server), sizeof server), 0);

        const NetworkFilterFlow flow = provider->waitForFlowTo(port);
        EXPECT_EQ(flow.socketFlow->remoteEndpoint,
                  (NetworkFilterHostEndpoint{PrivateNetworkAddresses::secondIpv6, std::to_string(port)}));
        EXPECT_EQ(flow.socketFlow->socketProtocol, 6);
        ASSERT_TRUE(flow.sourceProcessAuditToken);
        EXPECT_EQ(static_cast<pid_t>(ProcessAuditToken::fromBytes(*flow.sourceProcessAuditToken)->pid), ::getpid());
        ::close(client);
        ::close(listener);
    });
}

// A connection from the peer namespace arrives as an inbound flow; its socket does not exist yet,
// so the process is the listener's. The scan for it runs on the flow's own thread here, and the flow
// waits for it to its end, however long a loaded machine takes: past its deadline too.
TEST_F(LinuxNetworkFilterHostTest, AConnectionFromAnotherNamespaceIsAnInboundFlowOfTheListenersProcess) {
    inPrivateNamespace([&] {
        const TestSocket listener(Role::tcpListener, PrivateNetworkAddresses::first);
        auto hostOptions = options();
        hostOptions.processScanDeadline = std::chrono::milliseconds(0);
        LinuxNetworkFilterHost host(hostOptions);
        TestProvider* provider = start(host);
        ASSERT_TRUE(provider);

        const TestSocket client(Role::tcpClient, PrivateNetworkAddresses::second);  // in the peer
        ASSERT_TRUE(client.connectTo(PrivateNetworkAddresses::first, listener.port()));

        const NetworkFilterFlow flow = provider->waitForFlowTo(client.port());
        EXPECT_EQ(flow.direction, NetworkFilterFlowDirection::inbound);
        EXPECT_EQ(flow.socketFlow->localEndpoint,
                  (NetworkFilterHostEndpoint{PrivateNetworkAddresses::first, std::to_string(listener.port())}));
        EXPECT_EQ(flow.socketFlow->remoteEndpoint,
                  (NetworkFilterHostEndpoint{PrivateNetworkAddresses::second, std::to_string(client.port())}));
        ASSERT_TRUE(flow.sourceProcessAuditToken);
        EXPECT_EQ(static_cast<pid_t>(ProcessAuditToken::fromBytes(*flow.sourceProcessAuditToken)->pid), ::getpid());
    });
}

// Dozens of connections into a service at once: its listener's process is scanned for once, and the
// flows that come meanwhile wait paused for that scan, holding no worker and taking no wait of the
// scans' budget; each is then the service's.
TEST_F(LinuxNetworkFilterHostTest, ABurstOfConnectionsIntoAServiceWaitsPausedForOneScanOfItsListener) {
    inPrivateNamespace([&] {
        const TestSocket listener(Role::tcpListener, PrivateNetworkAddresses::first);
        ASSERT_EQ(::listen(listener.descriptor(), 128), 0);  // room for the whole burst
        ScansByHand byHand;
        ManualWorkerThreads& readers = byHand.readers;
        std::atomic<int>& waitingForScan = byHand.waitingForScan;
        LinuxNetworkFilterHost host(options(byHand));
        const RunScansAtEnd runScansAtEnd{readers, host};
        TestProvider* provider = start(host);
        ASSERT_TRUE(provider);

        constexpr int burst = 64;
        std::vector<int> clients;
        inPeerNetworkNamespace([&] {
            const sockaddr_in service = TestSocket::socketAddress(PrivateNetworkAddresses::first, listener.port());
            for (int index = 0; index < burst; ++index) {
                const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
                ASSERT_GE(client, 0);
                ASSERT_TRUE(::connect(client, reinterpret_cast<const sockaddr*>(&service), sizeof service) == 0 ||
                            errno == EINPROGRESS);
                clients.push_back(client);
            }
        });
        const auto until = std::chrono::steady_clock::now() + generousWait;
        while (waitingForScan.load() < burst - 1 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(waitingForScan.load(), burst - 1);
        EXPECT_EQ(readers.runPending(), 1U) << "one scan";

        for (const int client : clients) {
            pollfd connected{client, POLLOUT, 0};
            ASSERT_EQ(::poll(&connected, 1, static_cast<int>(std::chrono::milliseconds(generousWait).count())), 1);
            int error = -1;
            socklen_t length = sizeof error;
            ASSERT_EQ(::getsockopt(client, SOL_SOCKET, SO_ERROR, &error, &length), 0);
            EXPECT_EQ(error, 0);
            ::close(client);
        }
        const auto flows = provider->flows();
        int ofTheService = 0;
        for (const auto& flow : flows) {
            if (flow.direction != NetworkFilterFlowDirection::inbound || !flow.sourceProcessAuditToken) continue;
            if (static_cast<pid_t>(ProcessAuditToken::fromBytes(*flow.sourceProcessAuditToken)->pid) == ::getpid())
                ++ofTheService;
        }
        EXPECT_EQ(ofTheService, burst);
        // None of the burst's flows began another scan as it resumed. A SYN that a slow machine's
        // client sent again after its flow was decided is a flow of its own, which may begin one:
        // each scan still pending is such a flow's, which comes once its scan is run.
        const std::size_t late = readers.runPending();
        EXPECT_TRUE(waitUntil([&] { return provider->flows().size() >= static_cast<std::size_t>(burst) + late; }))
            << late << " scans begun after the burst's";
    });
}

// A service in a child process of the calling (namespaced) thread that binds a UDP socket on the first
// address as root and then runs as `runsAs`, when given, until killed. Its port is 0 when it failed.
struct UdpService {
    explicit UdpService(std::optional<uid_t> runsAs) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        sockaddr_in bound = TestSocket::socketAddress(PrivateNetworkAddresses::first, 0);
        pid = ::fork();
        if (pid == 0) {
            // Only system calls from here: the child of a threaded process.
            socklen_t length = sizeof bound;
            const int socket = ::socket(AF_INET, SOCK_DGRAM, 0);
            if (socket < 0 || ::bind(socket, reinterpret_cast<const sockaddr*>(&bound), sizeof bound) != 0 ||
                ::getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) != 0)
                ::_exit(1);
            if (runsAs && (::setresgid(*runsAs, *runsAs, *runsAs) != 0 || ::setgroups(0, nullptr) != 0 ||
                           ::setresuid(*runsAs, *runsAs, *runsAs) != 0))
                ::_exit(2);
            if (::write(ready[1], &bound.sin_port, sizeof bound.sin_port) != sizeof bound.sin_port) ::_exit(3);
            while (true) ::pause();
        }
        ::close(ready[1]);
        in_port_t networkPort = 0;
        if (pid > 0 && ::read(ready[0], &networkPort, sizeof networkPort) == sizeof networkPort)
            port = ntohs(networkPort);
        ::close(ready[0]);
    }
    ~UdpService() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    UdpService(const UdpService&) = delete;
    UdpService& operator=(const UdpService&) = delete;

    pid_t pid = -1;
    std::uint16_t port = 0;
};

// A user of this test alone, none of the machine's accounts.
uid_t unusedUser() {
    uid_t user = 300000 + static_cast<uid_t>(::getpid() % 100000) * 2;
    while (::getpwuid(user) != nullptr) ++user;
    return user;
}

// A service that binds its socket as root and then gives root up runs for its own user, while its
// socket stays root's: the datagrams sent to it are inbound flows of its process, as those of a
// service that stays root are.
TEST_F(LinuxNetworkFilterHostTest, DatagramsToAServiceThatGaveUpRootAreInboundFlowsOfItsProcess) {
    const uid_t serviceUser = unusedUser();
    inPrivateNamespace([&] {
        LinuxNetworkFilterHost host(options());
        TestProvider* provider = start(host);
        ASSERT_TRUE(provider);
        for (const std::optional<uid_t> runsAs : {std::optional<uid_t>(), std::optional<uid_t>(serviceUser)}) {
            SCOPED_TRACE(runsAs ? "gave root up" : "stays root");
            const UdpService service(runsAs);
            ASSERT_NE(service.port, 0);
            const sockaddr_in target = TestSocket::socketAddress(PrivateNetworkAddresses::first, service.port);
            std::vector<NetworkFilterFlow> flows;
            for (int peer = 0; peer < 3; ++peer) {
                const TestSocket sender(Role::udp, PrivateNetworkAddresses::second);  // in the peer
                ASSERT_EQ(::sendto(sender.descriptor(), "hi", 2, 0, reinterpret_cast<const sockaddr*>(&target),
                                   sizeof target),
                          2);
                flows.push_back(provider->waitForFlowTo(sender.port()));
            }
            for (const NetworkFilterFlow& flow : flows) {
                EXPECT_EQ(flow.direction, NetworkFilterFlowDirection::inbound);
                ASSERT_TRUE(flow.sourceProcessAuditToken);
                const auto token = ProcessAuditToken::fromBytes(*flow.sourceProcessAuditToken);
                EXPECT_EQ(static_cast<pid_t>(token->pid), service.pid);
                EXPECT_EQ(token->realUserID, runsAs.value_or(0));
            }
        }
    });
}

// A burst of datagrams into a service that gave root up: its socket is scanned for once among root's
// processes, then once among the other users', and the flows that come meanwhile wait paused for each
// scan in turn; resumed by the second, each is the service's at once, without a scan of root's
// processes again.
TEST_F(LinuxNetworkFilterHostTest, ABurstIntoAServiceThatGaveUpRootWaitsPausedForOneScanOfEachKind) {
    const uid_t serviceUser = unusedUser();
    inPrivateNamespace([&] {
        const UdpService service(serviceUser);
        ASSERT_NE(service.port, 0);
        ScansByHand byHand;
        ManualWorkerThreads& readers = byHand.readers;
        LinuxNetworkFilterHost host(options(byHand));
        const RunScansAtEnd runScansAtEnd{readers, host};
        TestProvider* provider = start(host);
        ASSERT_TRUE(provider);

        constexpr int burst = 8;
        const sockaddr_in target = TestSocket::socketAddress(PrivateNetworkAddresses::first, service.port);
        std::vector<std::unique_ptr<TestSocket>> senders;
        for (int index = 0; index < burst; ++index) {
            senders.push_back(std::make_unique<TestSocket>(Role::udp, PrivateNetworkAddresses::second));  // in the peer
            ASSERT_EQ(::sendto(senders.back()->descriptor(), "hi", 2, 0, reinterpret_cast<const sockaddr*>(&target),
                               sizeof target),
                      2);
        }
        const auto waitUntil = [&](const std::function<bool()>& condition) {
            const auto until = std::chrono::steady_clock::now() + generousWait;
            while (!condition() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return condition();
        };
        // Every flow but the one that began it waits paused for each scan.
        int paused = 0;
        for (const char* kind : {"root's processes", "the other users' processes"}) {
            SCOPED_TRACE(kind);
            paused += burst - 1;
            ASSERT_TRUE(
                waitUntil([&] { return byHand.waitingForScan.load() == paused && readers.pendingCount() == 1; }));
            EXPECT_TRUE(readers.runNext());
        }
        ASSERT_TRUE(waitUntil(
            [&] { return provider->flows().size() == static_cast<std::size_t>(burst) || readers.pendingCount() > 0; }));
        ASSERT_EQ(readers.pendingCount(), 0U) << "no scan again";
        for (const auto& sender : senders) {
            const NetworkFilterFlow flow = provider->waitForFlowTo(sender->port());
            ASSERT_TRUE(flow.sourceProcessAuditToken);
            EXPECT_EQ(static_cast<pid_t>(ProcessAuditToken::fromBytes(*flow.sourceProcessAuditToken)->pid),
                      service.pid);
        }
    });
}

// Without a kernel record, a flow's process is found by a scan of its socket owner's processes,
// which takes long for a user with many of them: the scan runs on a reader, charged to that owner,
// and the flow waits for it only until its deadline; past the owner's share of the readers, a scan is
// refused. Either way the flow goes on without a process.
TEST_F(LinuxNetworkFilterHostTest, TheProcScanOfAFlowRunsOnAReaderWithinItsOwnersShareAndDeadline) {
    inPrivateNamespace([&] {
        const TestSocket first(Role::tcpListener, PrivateNetworkAddresses::first);
        const TestSocket second(Role::tcpListener, PrivateNetworkAddresses::first);
        ManualWorkerThreads readers;  // a scan handed to them waits until the test runs it
        BudgetedReads scans({&readers, 16, 1});
        ManualClock clock;  // a wait not answered at once ends at its deadline
        auto hostOptions = options();
        hostOptions.processScans = &scans;
        hostOptions.clock = &clock;
        LinuxNetworkFilterHost host(hostOptions);
        TestProvider* provider = start(host);
        ASSERT_TRUE(provider);

        for (const TestSocket* listener : {&first, &second}) {
            const TestSocket client(Role::tcpClient, PrivateNetworkAddresses::second);  // in the peer
            ASSERT_TRUE(client.connectTo(PrivateNetworkAddresses::first, listener->port()));
            const NetworkFilterFlow flow = provider->waitForFlowTo(client.port());
            EXPECT_EQ(flow.direction, NetworkFilterFlowDirection::inbound);
            EXPECT_EQ(flow.sourceProcessAuditToken, std::nullopt);
        }
        EXPECT_EQ(readers.runPending(), 1u) << "the first listener's scan; the second's past the owner's share";
        host.stop(NetworkFilterStopReason::userInitiated);
    });
}

TEST_F(LinuxNetworkFilterHostTest, AFlowWhoseSocketIsGoneOrHeldByNoProcessHasNoTokens) {
    inPrivateNamespace([&] {
        const TestSocket listener(Role::tcpListener, PrivateNetworkAddresses::second);
        const TestSocket unheld(Role::tcpClient, PrivateNetworkAddresses::first);
        const TestSocket gone(Role::tcpClient, PrivateNetworkAddresses::first);
        const auto inet = [](const char* text, std::uint16_t port) {
            const sockaddr_in address = TestSocket::socketAddress(text, port);
            return *InetSocketAddress::fromSockaddr(reinterpret_cast<const sockaddr*>(&address), sizeof address);
        };
        FakeSocketOwner sockets;  // knows only the first client's socket, under an inode no process holds
        sockets.setSocket(SocketProtocol::tcp, inet(PrivateNetworkAddresses::first, unheld.port()),
                          inet(PrivateNetworkAddresses::second, listener.port()), SocketIdentity{::geteuid(), 1});
        auto hostOptions = options();
        hostOptions.socketOwner = &sockets;
        // The kernel's records would name the process that connected, socket gone or not.
        hostOptions.loadKernelFlowOrigins = [](std::string& failure) {
            failure = "not in this test";
            return nullptr;
        };
        LinuxNetworkFilterHost host(hostOptions);
        TestProvider* provider = start(host);
        ASSERT_TRUE(provider);

        EXPECT_TRUE(unheld.connectTo(PrivateNetworkAddresses::second, listener.port()));
        EXPECT_TRUE(gone.connectTo(PrivateNetworkAddresses::second, listener.port()));
        ASSERT_EQ(provider->flows().size(), 2u);
        for (const auto& flow : provider->flows()) {
            EXPECT_EQ(flow.sourceProcessAuditToken, std::nullopt);
            EXPECT_EQ(flow.sourceAppAuditToken, std::nullopt);
        }
        EXPECT_EQ(sockets.lookupCount(), 2u);
    });
}

TEST_F(LinuxNetworkFilterHostTest, ADropRefusesTheConnectionAtOnceAndAnAllowLetsItThrough) {
    inPrivateNamespace([&] {
        const TestSocket blocked(Role::tcpListener, PrivateNetworkAddresses::second);
        const TestSocket open(Role::tcpListener, PrivateNetworkAddresses::second);
        const TestSocket blockedDatagrams(Role::udp, PrivateNetworkAddresses::second);
        const std::set<std::string> blockedPorts{std::to_string(blocked.port()),
                                                 std::to_string(blockedDatagrams.port())};
        LinuxNetworkFilterHost host(options());
        TestProvider* provider = start(host, [&](const NetworkFilterFlow& flow) {
            return blockedPorts.contains(flow.socketFlow->remoteEndpoint->port)
                       ? NetworkFilterNewFlowVerdict::dropVerdict()
                       : NetworkFilterNewFlowVerdict::allowVerdict();
        });
        ASSERT_TRUE(provider);

        const TestSocket allowedClient(Role::tcpClient, PrivateNetworkAddresses::first);
        EXPECT_TRUE(allowedClient.connectTo(PrivateNetworkAddresses::second, open.port()));

        // A refused SYN is answered with a reset at once: the connect fails as refused, it does not
        // wait for retransmissions to time out.
        const TestSocket droppedClient(Role::tcpClient, PrivateNetworkAddresses::first);
        EXPECT_FALSE(droppedClient.connectTo(PrivateNetworkAddresses::second, blocked.port()));
        EXPECT_EQ(errno, ECONNREFUSED);
        (void)provider->waitForFlowTo(blocked.port());
        pollfd pending{blocked.descriptor(), POLLIN, 0};
        EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the blocked listener has a connection to accept";

        // A refused datagram is answered with ICMP "administratively prohibited", which a connected
        // socket sees as an unreachable host on its next receive.
        const TestSocket datagramClient(Role::udp, PrivateNetworkAddresses::first);
        ASSERT_TRUE(datagramClient.connectTo(PrivateNetworkAddresses::second, blockedDatagrams.port()));
        ASSERT_EQ(::send(datagramClient.descriptor(), "?", 1, 0), 1);
        char answer = 0;
        EXPECT_EQ(::recv(datagramClient.descriptor(), &answer, 1, 0), -1);
        EXPECT_EQ(errno, EHOSTUNREACH);
        pending.fd = blockedDatagrams.descriptor();
        EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the refused datagram arrived";
    });
}

// As `user` in a child: a datagram socket of `protocol` connected to `peer` (at `port`, for a
// protocol with ports) sends one datagram, or one echo request through a ping socket; the error its
// next receive ends with, 0 when an answer came.
int receiveErrorAfterSendingAs(uid_t user, int family, int protocol, const char* peer, std::uint16_t port) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) ::_exit(250);
        const int sender = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, protocol);
        const timeval patience{std::chrono::duration_cast<std::chrono::seconds>(generousWait).count(), 0};
        (void)::setsockopt(sender, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        sockaddr_storage target{};
        socklen_t length = sizeof(sockaddr_in);
        if (family == AF_INET) {
            auto& address = reinterpret_cast<sockaddr_in&>(target);
            address = TestSocket::socketAddress(peer, port);
        } else {
            auto& address = reinterpret_cast<sockaddr_in6&>(target);
            address.sin6_family = AF_INET6;
            address.sin6_port = htons(port);
            ::inet_pton(AF_INET6, peer, &address.sin6_addr);
            length = sizeof(sockaddr_in6);
        }
        if (sender < 0 || ::connect(sender, reinterpret_cast<const sockaddr*>(&target), length) != 0) ::_exit(251);
        // An echo request's header (the kernel fills in the identifier and checksum), or a datagram.
        const std::uint8_t echo[8] = {static_cast<std::uint8_t>(family == AF_INET ? 8 : 128), 0, 0, 0, 0, 0, 0, 1};
        if (::send(sender, echo, sizeof echo, 0) != static_cast<ssize_t>(sizeof echo)) ::_exit(252);
        char answer[64];
        ::_exit(::recv(sender, answer, sizeof answer, 0) < 0 ? errno : 0);
    }
    int status = -1;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Every protocol another user's socket can send on reaches the provider, and a refusal refuses it:
// UDP-Lite's datagrams, and ICMP echo requests through ping sockets. (SCTP and DCCP are queued alike
// where their modules load; this kernel may have none.)
TEST_F(LinuxNetworkFilterHostTest, EveryProtocolAnotherUserCanSendOnIsDecided) {
    inPrivateNamespace([&] {
        // Ping sockets for every group, in this namespace alone.
        std::ofstream("/proc/sys/net/ipv4/ping_group_range") << "0 2147483647\n";
        LinuxNetworkFilterHost host(options());
        TestProvider* provider =
            start(host, [](const NetworkFilterFlow&) { return NetworkFilterNewFlowVerdict::dropVerdict(); });
        ASSERT_TRUE(provider);

        using Addresses = PrivateNetworkAddresses;
        const struct {
            const char* name;
            int family;
            int protocol;
            const char* peer;
            int refusal;  // how the chains' ICMP "administratively prohibited" reaches the socket
        } cases[] = {
            {"UDP-Lite", AF_INET, IPPROTO_UDPLITE, Addresses::second, EHOSTUNREACH},
            {"UDP-Lite over IPv6", AF_INET6, IPPROTO_UDPLITE, Addresses::secondIpv6, EACCES},
            {"ICMP echo", AF_INET, IPPROTO_ICMP, Addresses::second, EHOSTUNREACH},
            {"ICMPv6 echo", AF_INET6, IPPROTO_ICMPV6, Addresses::secondIpv6, EACCES},
        };
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            const bool hasPorts = c.protocol == IPPROTO_UDPLITE;
            EXPECT_EQ(receiveErrorAfterSendingAs(testUser(0), c.family, c.protocol, c.peer, hasPorts ? 9 : 0),
                      c.refusal);
            const auto flows = provider->flows();
            const auto flow = std::find_if(flows.begin(), flows.end(), [&](const NetworkFilterFlow& seen) {
                return seen.socketFlow && seen.socketFlow->socketProtocol == c.protocol &&
                       seen.socketFlow->remoteEndpoint->hostname == c.peer;
            });
            ASSERT_NE(flow, flows.end());
            EXPECT_EQ(flow->direction, NetworkFilterFlowDirection::outbound);
            EXPECT_EQ(flow->socketFlow->remoteEndpoint->port, hasPorts ? "9" : "0");
        }
    });
}

TEST_F(LinuxNetworkFilterHostTest, PacketsOfAFlowBeingDecidedWaitBesideItsFirstAndShareItsVerdict) {
    inPrivateNamespace([&] {
        const TestSocket receiver(Role::udp, PrivateNetworkAddresses::second);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        std::promise<void> parked;
        auto hostOptions = options();
        hostOptions.diagnostics = [&parked](LogLevel, std::string_view message) {
            if (message.starts_with("A further packet of a flow being decided waits")) parked.set_value();
        };
        LinuxNetworkFilterHost host(hostOptions);
        TestProvider* provider = start(host, [&](const NetworkFilterFlow&) {
            released.wait();  // as a prompt would
            return NetworkFilterNewFlowVerdict::allowVerdict();
        });
        ASSERT_TRUE(provider);

        // A program sending again while its first datagram waits for a prompt (a resolver's retry,
        // a handshake's second packet): each is queued as a new packet of the same flow.
        const TestSocket sender(Role::udp, PrivateNetworkAddresses::first);
        ASSERT_TRUE(sender.connectTo(PrivateNetworkAddresses::second, receiver.port()));
        ASSERT_EQ(::send(sender.descriptor(), "1", 1, 0), 1);
        (void)provider->waitForFlowTo(receiver.port());
        ASSERT_EQ(::send(sender.descriptor(), "2", 1, 0), 1);
        ASSERT_EQ(parked.get_future().wait_for(generousWait), std::future_status::ready);
        EXPECT_EQ(provider->flows().size(), 1u) << "a later packet of the flow was decided on its own";
        release.set_value();

        // Both arrive, in the order sent.
        std::string received;
        for (int i = 0; i < 2; ++i) {
            char datagram = 0;
            ASSERT_EQ(::recv(receiver.descriptor(), &datagram, 1, 0), 1);
            received += datagram;
        }
        EXPECT_EQ(received, "12");
        EXPECT_EQ(provider->flows().size(), 1u);
    });
}

TEST_F(LinuxNetworkFilterHostTest, AFlowWaitingForItsVerdictDoesNotHoldUpAnother) {
    inPrivateNamespace([&] {
        const TestSocket slow(Role::tcpListener, PrivateNetworkAddresses::second);
        const TestSocket fast(Role::tcpListener, PrivateNetworkAddresses::second);
        const std::string slowPort = std::to_string(slow.port());
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        LinuxNetworkFilterHost host(options());
        TestProvider* provider = start(host, [&](const NetworkFilterFlow& flow) {
            if (flow.socketFlow->remoteEndpoint->port == slowPort) released.wait();  // as a prompt would
            return NetworkFilterNewFlowVerdict::allowVerdict();
        });
        ASSERT_TRUE(provider);

        const TestSocket slowClient(Role::tcpClient, PrivateNetworkAddresses::first);
        auto slowConnect = std::async(
            std::launch::async, [&] { return slowClient.connectTo(PrivateNetworkAddresses::second, slow.port()); });
        (void)provider->waitForFlowTo(slow.port());

        const TestSocket fastClient(Role::tcpClient, PrivateNetworkAddresses::first);
        EXPECT_TRUE(fastClient.connectTo(PrivateNetworkAddresses::second, fast.port()));
        EXPECT_EQ(slowConnect.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "the slow flow was decided before its provider answered";
        release.set_value();
        EXPECT_TRUE(slowConnect.get());
    });
}

// The worker deciding a flow runs ahead of ordinary programs, and a thread it starts (as the
// readers of processes are) does not inherit that. A filter started with a higher priority, or
// another policy, keeps what it was given.
TEST_F(LinuxNetworkFilterHostTest, FlowsAreDecidedAheadOfOrdinaryProgramsButWhatTheirWorkerStartsIsNot) {
    const auto niceOfThisThread = [] { return ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid())); };
    bool mayRaise = false;
    std::thread([&] { mayRaise = ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -1) == 0; }).join();
    if (!mayRaise) GTEST_SKIP() << "raising a thread's priority needs root";
    struct Case {
        const char* name;
        int policy;
        int startedAt;
        int decidedAt;
    };
    for (const auto& [name, policy, startedAt, decidedAt] :
         {Case{"ordinary", SCHED_OTHER, 0, LinuxNetworkFilterHost::workerNice}, Case{"higher", SCHED_OTHER, -10, -10},
          Case{"batch", SCHED_BATCH, 0, 0}}) {
        SCOPED_TRACE(name);
        inPrivateNamespace([&] {
            // The workers are started on this thread, and start as it is.
            const sched_param normal{};
            ASSERT_EQ(::sched_setscheduler(0, policy, &normal), 0);
            ASSERT_EQ(::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), startedAt), 0);
            const TestSocket listener(Role::tcpListener, PrivateNetworkAddresses::second);
            std::atomic<int> deciding{100};
            std::atomic<int> started{100};
            LinuxNetworkFilterHost host(options());
            TestProvider* provider = start(host, [&](const NetworkFilterFlow&) {
                deciding = niceOfThisThread();
                std::thread([&] { started = niceOfThisThread(); }).join();
                return NetworkFilterNewFlowVerdict::allowVerdict();
            });
            ASSERT_TRUE(provider);

            const TestSocket client(Role::tcpClient, PrivateNetworkAddresses::first);
            ASSERT_TRUE(client.connectTo(PrivateNetworkAddresses::second, listener.port()));
            EXPECT_EQ(deciding.load(), decidedAt);
            if (decidedAt == LinuxNetworkFilterHost::workerNice) {
                EXPECT_GE(started.load(), 0);
            }
        });
    }
}

// A paused flow holds no worker: with only one, another connection is decided while the first waits
// paused, and the first gets its verdict once the provider resumes it, asked a second time.
TEST_F(LinuxNetworkFilterHostTest, APausedFlowHoldsNoWorkerAndIsDecidedOnceResumed) {
    inPrivateNamespace([&] {
        const TestSocket slow(Role::tcpListener, PrivateNetworkAddresses::second);
        const TestSocket fast(Role::tcpListener, PrivateNetworkAddresses::second);
        const std::string slowPort = std::to_string(slow.port());
        auto hostOptions = options();
        hostOptions.workerCount = 1;
        LinuxNetworkFilterHost host(hostOptions);
        std::atomic<int> slowAsked{0};
        std::promise<Uuid> pausedFlow;
        TestProvider* provider = start(host, [&](const NetworkFilterFlow& flow) {
            if (flow.socketFlow->remoteEndpoint->port == slowPort && slowAsked++ == 0) {
                EXPECT_TRUE(flow.pausable);
                pausedFlow.set_value(flow.identifier);
                return NetworkFilterNewFlowVerdict::pauseVerdict(std::chrono::hours(1));
            }
            return NetworkFilterNewFlowVerdict::allowVerdict();
        });
        ASSERT_TRUE(provider);

        const TestSocket slowClient(Role::tcpClient, PrivateNetworkAddresses::first);
        auto slowConnect = std::async(
            std::launch::async, [&] { return slowClient.connectTo(PrivateNetworkAddresses::second, slow.port()); });
        auto paused = pausedFlow.get_future();
        ASSERT_EQ(paused.wait_for(generousWait), std::future_status::ready);
        const TestSocket fastClient(Role::tcpClient, PrivateNetworkAddresses::first);
        EXPECT_TRUE(fastClient.connectTo(PrivateNetworkAddresses::second, fast.port()));
        EXPECT_EQ(slowConnect.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "the paused flow was decided before it was resumed";

        provider->services().resumeFlow(paused.get());
        EXPECT_TRUE(slowConnect.get());
        EXPECT_EQ(slowAsked.load(), 2);
    });
}

TEST_F(LinuxNetworkFilterHostTest, LoopbackTrafficIsNeverQueued) {
    inPrivateNamespace([&] {
        const TestSocket listener(Role::tcpListener, "127.0.0.1");
        const TestSocket elsewhere(Role::tcpListener, PrivateNetworkAddresses::second);
        LinuxNetworkFilterHost host(options());
        TestProvider* provider = start(host, [&](const NetworkFilterFlow& flow) {
            return flow.socketFlow->remoteEndpoint->port == std::to_string(elsewhere.port())
                       ? NetworkFilterNewFlowVerdict::allowVerdict()
                       : NetworkFilterNewFlowVerdict::dropVerdict();
        });
        ASSERT_TRUE(provider);

        const TestSocket client(Role::tcpClient, "127.0.0.1");
        EXPECT_TRUE(client.connectTo("127.0.0.1", listener.port()));
        // Between addresses of the machine itself, traffic goes over loopback too.
        const TestSocket ownAddress(Role::tcpListener, PrivateNetworkAddresses::first);
        const TestSocket local(Role::tcpClient, PrivateNetworkAddresses::first);
        EXPECT_TRUE(local.connectTo(PrivateNetworkAddresses::first, ownAddress.port()));
        // A flow that leaves the machine is queued; once it is decided, nothing before it was.
        const TestSocket outside(Role::tcpClient, PrivateNetworkAddresses::first);
        EXPECT_TRUE(outside.connectTo(PrivateNetworkAddresses::second, elsewhere.port()));
        EXPECT_EQ(provider->flows().size(), 1u);
    });
}

// Answers one query on a UDP socket of port 53 with an A record naming the address `addressFor` gives
// the first label of the name asked; false when no query came.
bool answerQueryOn(int server, const std::function<std::string(const std::string& firstLabel)>& addressFor) {
    std::uint8_t query[512];
    sockaddr_storage client{};
    socklen_t length = sizeof client;
    const ssize_t size = ::recvfrom(server, query, sizeof query, 0, reinterpret_cast<sockaddr*>(&client), &length);
    if (size < 13) return false;
    std::vector<std::uint8_t> answer(query, query + size);
    answer[2] = 0x81;
    answer[3] = 0x80;
    answer[7] = 1;  // one answer
    in_addr bytes{};
    const std::size_t labelLength = std::min<std::size_t>(query[12], static_cast<std::size_t>(size) - 13);
    ::inet_pton(AF_INET, addressFor(std::string(reinterpret_cast<const char*>(query) + 13, labelLength)).c_str(),
                &bytes);
    const std::uint8_t* octets = reinterpret_cast<const std::uint8_t*>(&bytes);
    answer.insert(answer.end(), {0xc0, 0x0c, 0, 1, 0, 1, 0, 0, 0x0e, 0x10, 0, 4});
    answer.insert(answer.end(), octets, octets + 4);
    (void)::sendto(server, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&client), length);
    return true;
}

// Answers one query on UDP port 53 with an A record naming `address` for the name asked.
void answerOneQuery(const TestSocket& server, const char* address) {
    (void)answerQueryOn(server.descriptor(), [address](const std::string&) { return address; });
}

// The address a test socket is bound to.
std::string boundAddress(const TestSocket& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(socket.descriptor(), reinterpret_cast<sockaddr*>(&address), &length);
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
    return text;
}

// Asks `resolver` for `name` from a socket of its own (on loopback when the resolver is there) and
// waits for the answer naming `address`.
void resolve(const TestSocket& resolver, const char* address, const std::string& name = "service.test") {
    std::thread responder([&] { answerOneQuery(resolver, address); });
    const std::string server = boundAddress(resolver);
    const TestSocket client(Role::udp, server.starts_with("127.") ? "127.0.0.1" : PrivateNetworkAddresses::first);
    const DnsBytes query = withDnsId(dnsMessage(name, {}, 0x0100), 0xabcd);
    const sockaddr_in target = TestSocket::socketAddress(server.c_str(), 53);
    const bool sent = ::sendto(client.descriptor(), query.data(), query.size(), 0,
                               reinterpret_cast<const sockaddr*>(&target), sizeof target) > 0;
    std::uint8_t answer[512];
    const bool answered = sent && ::recv(client.descriptor(), answer, sizeof answer, 0) > 0;
    responder.join();
    ASSERT_TRUE(answered);
}

// The name the host learned for an address from the lookups of `user` (by default this process's,
// root's), waiting for it up to a generous deadline.
std::optional<std::string> learnedName(LinuxNetworkFilterHost& host, std::span<const std::uint8_t> address,
                                       DnsAnswerCache::User user = 0) {
    for (int i = 0; i < 30000 && !host.dnsAnswers().name(address, user); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return host.dnsAnswers().name(address, user);
}

std::vector<std::uint8_t> addressBytes(const char* address) {
    in_addr bytes{};
    ::inet_pton(AF_INET, address, &bytes);
    const auto* octets = reinterpret_cast<const std::uint8_t*>(&bytes);
    return {octets, octets + 4};
}

// Resolves, then waits until the host has learned the answer.
void resolveThrough(LinuxNetworkFilterHost& host, const TestSocket& resolver, const char* address) {
    resolve(resolver, address);
    ASSERT_EQ(learnedName(host, addressBytes(address)), "service.test");
}

// The nameserver is on loopback here, as a local dnsmasq is: a nameserver's own address takes no name.
TEST_F(LinuxNetworkFilterHostTest, ADnsAnswerNamesTheNextFlowToItsAddress) {
    inPrivateNamespace([&] {
        const TestSocket resolver(Role::udp, "127.0.0.1", 53);
        const TestSocket listener(Role::tcpListener, PrivateNetworkAddresses::second);
        LinuxNetworkFilterHost host(options({"127.0.0.1"}));
        TestProvider* provider = start(host);
        ASSERT_TRUE(provider);
        resolveThrough(host, resolver, PrivateNetworkAddresses::second);

        const TestSocket tcpClient(Role::tcpClient, PrivateNetworkAddresses::first);
        ASSERT_TRUE(tcpClient.connectTo(PrivateNetworkAddresses::second, listener.port()));
        EXPECT_EQ(provider->waitForFlowTo(listener.port()).socketFlow->remoteHostname, "service.test");
    });
}

// A program connects as soon as it has read its answer, whether or not the filter has read it:
// on a clock that stands still, the flow waits for it however late that is.
TEST_F(LinuxNetworkFilterHostTest, AFlowRightAfterItsAnswerWaitsForTheAnswerToBeRead) {
    inPrivateNamespace([&] {
        const TestSocket resolver(Role::udp, "127.0.0.1", 53);
        const TestSocket listener(Role::tcpListener, PrivateNetworkAddresses::second);
        StillClock clock;
        auto hostOptions = options({"127.0.0.1"});
        hostOptions.clock = &clock;
        LinuxNetworkFilterHost host(hostOptions);
        TestProvider* provider = start(host);
        ASSERT_TRUE(provider);
        resolve(resolver, PrivateNetworkAddresses::second);

        const TestSocket tcpClient(Role::tcpClient, PrivateNetworkAddresses::first);
        ASSERT_TRUE(tcpClient.connectTo(PrivateNetworkAddresses::second, listener.port()));
        EXPECT_EQ(provider->waitForFlowTo(listener.port()).socketFlow->remoteHostname, "service.test");
    });
}

// The built-in rules let every program reach a nameserver by its address: an answer that names it
// (its own zone's, or anyone's) must not take that away, for a query to it or any other flow.
TEST_F(LinuxNetworkFilterHostTest, AFlowToAConfiguredNameserverIsKnownByItsAddress) {
    inPrivateNamespace([&] {
        const TestSocket resolver(Role::udp, PrivateNetworkAddresses::second, 53);
        const TestSocket listener(Role::tcpListener, PrivateNetworkAddresses::second);
        LinuxNetworkFilterHost host(options());
        TestProvider* provider = start(host);
        ASSERT_TRUE(provider);
        resolve(resolver, PrivateNetworkAddresses::second, "ns.example");
        resolveThrough(host, resolver, "10.231.0.5");  // answers are read in order: the first one is read
        resolve(resolver, "10.231.0.6");

        const TestSocket tcpClient(Role::tcpClient, PrivateNetworkAddresses::first);
        ASSERT_TRUE(tcpClient.connectTo(PrivateNetworkAddresses::second, listener.port()));
        EXPECT_EQ(provider->waitForFlowTo(listener.port()).socketFlow->remoteHostname, std::nullopt);
        const auto flows = provider->flows();
        ASSERT_EQ(
            std::count_if(flows.begin(), flows.end(),
                          [](const NetworkFilterFlow& flow) { return flow.socketFlow->remoteEndpoint->port == "53"; }),
            3);
        for (const NetworkFilterFlow& flow : flows) EXPECT_EQ(flow.socketFlow->remoteHostname, std::nullopt);
    });
}

int waitForChild(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// As `user`, in a child process: asks the resolver on `nameserver` port 53 each of `queries` in turn
// and reads its answer, then connects to `port` of the peer's address (none: connects nowhere). True
// when all of it went.
bool lookUpAndConnectAs(uid_t user, std::span<const DnsBytes> queries, std::optional<std::uint16_t> port,
                        const char* nameserver = "127.0.0.1") {
    const sockaddr_in resolver = TestSocket::socketAddress(nameserver, 53);
    const sockaddr_in service = TestSocket::socketAddress(PrivateNetworkAddresses::second, port.value_or(0));
    const pid_t child = ::fork();
    if (child < 0) return false;
    if (child == 0) {
        // Only system calls from here: the child of a threaded process.
        if (::setresgid(user, user, user) != 0 || ::setresuid(user, user, user) != 0) ::_exit(1);
        if (!queries.empty()) {
            const timeval patience{30, 0};
            const int datagrams = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            if (datagrams < 0 || ::setsockopt(datagrams, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) != 0)
                ::_exit(2);
            for (const DnsBytes& query : queries) {
                std::uint8_t answer[512];
                if (::sendto(datagrams, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&resolver),
                             sizeof resolver) < 0 ||
                    ::recv(datagrams, answer, sizeof answer, 0) <= 0) {
                    ::_exit(2);
                }
            }
        }
        if (port) {
            const int stream = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (stream < 0 || ::connect(stream, reinterpret_cast<const sockaddr*>(&service), sizeof service) != 0)
                ::_exit(3);
        }
        ::_exit(0);
    }
    return waitForChild(child) == 0;
}

// Each user's flows take the names its own lookups taught, then root's: another local user's
// lookups never rename the desktop user's bank, nor name anything for a third user.
TEST_F(LinuxNetworkFilterHostTest, EachUsersFlowsTakeTheNamesItsOwnLookupsTaughtThenRoots) {
    inPrivateNamespace([&] {
        const TestSocket resolver(Role::udp, "127.0.0.1", 53);
        std::vector<std::unique_ptr<TestSocket>> services;
        for (int i = 0; i < 5; ++i) {
            services.push_back(std::make_unique<TestSocket>(Role::tcpListener, PrivateNetworkAddresses::second));
        }
        StillClock clock;
        auto hostOptions = options({"127.0.0.1"});
        hostOptions.clock = &clock;
        LinuxNetworkFilterHost host(hostOptions);
        TestProvider* provider = start(host);
        ASSERT_TRUE(provider);

        // The name the flow of `user` to the service `index` takes, after the user looked up `name`.
        const auto flowAs = [&](uid_t user, std::optional<std::string> name, std::size_t index) {
            const DnsBytes query =
                withDnsId(dnsMessage(name.value_or(""), {}, 0x0100), 0x1000 + static_cast<unsigned>(index));
            std::thread responder;
            if (name) responder = std::thread([&] { answerOneQuery(resolver, PrivateNetworkAddresses::second); });
            EXPECT_TRUE(lookUpAndConnectAs(user, std::span(&query, name ? 1 : 0), services[index]->port()))
                << "user " << user;
            if (responder.joinable()) responder.join();
            return provider->waitForFlowTo(services[index]->port()).socketFlow->remoteHostname;
        };
        constexpr uid_t desktop = 1000;
        constexpr uid_t other = 65534;
        constexpr uid_t third = 2000;
        EXPECT_EQ(flowAs(desktop, "bank.example", 0), "bank.example");
        EXPECT_EQ(flowAs(other, "x.attacker.test", 1), "x.attacker.test");
        EXPECT_EQ(flowAs(desktop, std::nullopt, 2), "bank.example");
        EXPECT_EQ(flowAs(third, std::nullopt, 3), std::nullopt);
        resolve(resolver, PrivateNetworkAddresses::second, "root.example");
        EXPECT_EQ(flowAs(third, std::nullopt, 4), "root.example");
    });
}

// A nameserver on the peer's IPv6 address, port 53, answering every query on a thread of its own:
// a name whose first label reads a-10-231-1-7 is 10.231.1.7, any other the peer's IPv4 address.
class UpstreamNameserver {
public:
    UpstreamNameserver() {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons(53);
        ::inet_pton(AF_INET6, PrivateNetworkAddresses::secondIpv6, &address.sin6_addr);
        inPeerNetworkNamespace([&] { descriptor_ = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0); });
        if (descriptor_ < 0 || ::bind(descriptor_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind the upstream nameserver");
        answering_ = std::thread([this] {
            while (!stopping_) {
                pollfd ready{descriptor_, POLLIN, 0};
                if (::poll(&ready, 1, 100) <= 0) continue;
                (void)answerQueryOn(descriptor_, [](const std::string& label) {
                    if (!label.starts_with("a-")) return std::string(PrivateNetworkAddresses::second);
                    std::string named = label.substr(2);
                    std::replace(named.begin(), named.end(), '-', '.');
                    return named;
                });
            }
        });
    }
    ~UpstreamNameserver() {
        stopping_ = true;
        answering_.join();
        ::close(descriptor_);
    }

private:
    int descriptor_ = -1;
    std::atomic<bool> stopping_{false};
    std::thread answering_;
};

// A stub resolver on 127.0.0.53, as systemd-resolved's, in a child process running as `account`: it
// asks the upstream nameserver each query its stub gets, under an id of its own, and hands the
// answer back; and it asks names of its own accord when told to, as for a lookup made over its API.
class StubResolverProcess {
public:
    StubResolverProcess(uid_t account, const char* upstream) : stub_(Role::udp, "127.0.0.53", 53) {
        sockaddr_in6 nameserver{};
        nameserver.sin6_family = AF_INET6;
        nameserver.sin6_port = htons(53);
        ::inet_pton(AF_INET6, upstream, &nameserver.sin6_addr);
        int ends[2];
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) throw std::runtime_error("socketpair");
        child_ = ::fork();
        if (child_ == 0) {
            ::close(ends[0]);
            serve(account, stub_.descriptor(), ends[1], nameserver);
        }
        ::close(ends[1]);
        control_ = ends[0];
        if (child_ < 0) throw std::runtime_error("fork");
    }
    ~StubResolverProcess() {
        ::close(control_);
        (void)waitForChild(child_);
    }

    // Asks the resolver `name` over its API; true once it has its answer.
    bool lookUp(const std::string& name) const {
        const DnsBytes query = withDnsId(dnsMessage(name, {}, 0x0100), 0x4242);
        char done = 0;
        return ::send(control_, query.data(), query.size(), 0) > 0 && ::recv(control_, &done, 1, 0) == 1 && done == 1;
    }

private:
    [[noreturn]] static void serve(uid_t account, int stub, int control, const sockaddr_in6& nameserver) {
        // Only system calls from here: the child of a threaded process.
        if (::setresgid(account, account, account) != 0 || ::setresuid(account, account, account) != 0) ::_exit(1);
        const int upstream = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const timeval patience{30, 0};
        if (upstream < 0 || ::setsockopt(upstream, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience) != 0)
            ::_exit(2);
        std::uint8_t message[512];
        const auto ask = [&](ssize_t size) -> ssize_t {
            if (::sendto(upstream, message, static_cast<std::size_t>(size), 0,
                         reinterpret_cast<const sockaddr*>(&nameserver), sizeof nameserver) != size) {
                return -1;
            }
            return ::recv(upstream, message, sizeof message, 0);
        };
        for (;;) {
            pollfd ready[2] = {{stub, POLLIN, 0}, {control, POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0) continue;
            if (ready[1].revents != 0) {
                const ssize_t size = ::recv(control, message, sizeof message, 0);
                if (size <= 0) ::_exit(0);
                const char done = ask(size) > 0 ? 1 : 0;
                (void)::send(control, &done, 1, 0);
            }
            if ((ready[0].revents & POLLIN) != 0) {
                sockaddr_in client{};
                socklen_t length = sizeof client;
                const ssize_t size =
                    ::recvfrom(stub, message, sizeof message, 0, reinterpret_cast<sockaddr*>(&client), &length);
                if (size < 12) continue;
                const std::uint8_t id = message[0];
                message[0] ^= 0x5a;
                const ssize_t answered = ask(size);
                if (answered < 12) continue;
                message[0] = id;
                (void)::sendto(stub, message, static_cast<std::size_t>(answered), 0,
                               reinterpret_cast<const sockaddr*>(&client), length);
            }
        }
    }

    TestSocket stub_;
    pid_t child_ = -1;
    int control_ = -1;
};

// Any user can make the system resolver ask a name of its choosing through its stub. What it asks for
// a user's stub query names that user's flows alone: another user's lookups neither rename what the
// resolver learned over its API for the desktop user's and root's flows, nor push it out of the
// resolver's share; what it learned over its API still names every user's flows.
TEST_F(LinuxNetworkFilterHostTest, ANameAUserAskedTheSystemResolversStubNamesNoOtherUsersFlows) {
    inPrivateNamespace([&] {
        constexpr uid_t resolverAccount = 990;
        constexpr uid_t desktop = 1000;
        constexpr uid_t other = 65534;
        const UpstreamNameserver upstream;
        const StubResolverProcess resolver(resolverAccount, PrivateNetworkAddresses::secondIpv6);
        std::vector<std::unique_ptr<TestSocket>> services;
        for (int i = 0; i < 5; ++i) {
            services.push_back(std::make_unique<TestSocket>(Role::tcpListener, PrivateNetworkAddresses::second));
        }
        StillClock clock;
        auto hostOptions = options({"127.0.0.53", PrivateNetworkAddresses::secondIpv6});
        hostOptions.clock = &clock;
        hostOptions.dnsCacheCapacity = 64;  // 16 names for each user
        hostOptions.sharedNameUsers = {{0, resolverAccount}};
        LinuxNetworkFilterHost host(hostOptions);
        TestProvider* provider = start(host);
        ASSERT_TRUE(provider);

        const auto flowOf = [&](uid_t user, std::size_t index) {
            EXPECT_TRUE(lookUpAndConnectAs(user, {}, services[index]->port())) << "user " << user;
            return provider->waitForFlowTo(services[index]->port()).socketFlow->remoteHostname;
        };
        const auto askStub = [&](uid_t user, const std::vector<std::string>& names) {
            std::vector<DnsBytes> queries;
            for (const std::string& name : names) {
                queries.push_back(
                    withDnsId(dnsMessage(name, {}, 0x0100), 0x2000 + static_cast<unsigned>(queries.size())));
            }
            EXPECT_TRUE(lookUpAndConnectAs(user, queries, std::nullopt, "127.0.0.53"));
        };

        ASSERT_TRUE(resolver.lookUp("api.example"));
        EXPECT_EQ(flowOf(desktop, 0), "api.example");

        std::vector<std::string> flood;
        for (int i = 1; i <= 40; ++i) flood.push_back("a-10-231-1-" + std::to_string(i) + ".flood.test");
        askStub(other, flood);
        // Answers are read in order: the stub's last one to the other user comes after all the resolver's.
        ASSERT_EQ(learnedName(host, addressBytes("10.231.1.40"), other), flood.back());
        EXPECT_EQ(flowOf(desktop, 1), "api.example") << "pushed out";

        askStub(other, {"mine.attacker.test"});
        EXPECT_EQ(flowOf(other, 2), "mine.attacker.test");
        EXPECT_EQ(flowOf(desktop, 3), "api.example") << "renamed";
        const TestSocket rootClient(Role::tcpClient, PrivateNetworkAddresses::first);
        ASSERT_TRUE(rootClient.connectTo(PrivateNetworkAddresses::second, services[4]->port()));
        EXPECT_EQ(provider->waitForFlowTo(services[4]->port()).socketFlow->remoteHostname, "api.example");
    });
}

// With connection tracking checking no checksums, an answer with a wrong one reaches the log while
// the program's socket drops it: only answers on loopback, from this machine itself, teach then.
TEST_F(LinuxNetworkFilterHostTest, WhileConnectionTrackingChecksNoChecksumsOnlyAnswersOnLoopbackTeach) {
    inPrivateNamespace([&] {
        const TestSocket remote(Role::udp, PrivateNetworkAddresses::second, 53);
        const TestSocket local(Role::udp, "127.0.0.1", 53);
        auto hostOptions = options();
        hostOptions.conntrackChecksumSetting = directory.path() / "nf_conntrack_checksum";
        std::ofstream(hostOptions.conntrackChecksumSetting) << "0\n";
        std::mutex linesMutex;
        std::vector<std::string> lines;
        hostOptions.diagnostics = [&](LogLevel, std::string_view line) {
            std::lock_guard lock(linesMutex);
            lines.emplace_back(line);
        };
        LinuxNetworkFilterHost host(hostOptions);
        ASSERT_TRUE(start(host));
        resolve(remote, "10.231.0.5");
        resolveThrough(host, local, "10.231.0.6");  // answers are read in order: the first one is read
        EXPECT_EQ(host.dnsAnswers().name(addressBytes("10.231.0.5"), 0), std::nullopt);
        std::lock_guard lock(linesMutex);
        EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                [](const std::string& line) {
                                    return line.starts_with("net.netfilter.nf_conntrack_checksum is 0:");
                                }),
                  1);
    });
}

// A resolver falls back to TCP for a large answer, and the server cuts its stream as it likes: here
// the first answer's length goes alone, and its message shares a segment with the second answer.
// The connection leaves the machine (the filter let it go), or stays on loopback, as a local stub
// resolver's does (the filter never holds it).
TEST_F(LinuxNetworkFilterHostTest, AnswersOverTcpAreLearnedWhereverTheServerCutsItsStream) {
    inPrivateNamespace([&] {
        for (const char* serverAddress : {PrivateNetworkAddresses::second, "127.0.0.1"}) {
            SCOPED_TRACE(serverAddress);
            const TestSocket server(Role::tcpListener, serverAddress, 53);
            LinuxNetworkFilterHost host(options());
            ASSERT_TRUE(start(host));

            const DnsBytes first{10, 231, 0, 11};
            const DnsBytes second{10, 231, 0, 12};
            DnsBytes queries = framedDnsMessage(dnsMessage("First.Test", {}, 0x0100));
            const DnsBytes secondQuery = framedDnsMessage(withDnsId(dnsMessage("second.test", {}, 0x0100), 0x5678));
            queries.insert(queries.end(), secondQuery.begin(), secondQuery.end());
            const DnsBytes firstAnswer = framedDnsMessage(dnsMessage("First.Test", {{"first.test", 1, 60, first}}));
            DnsBytes rest(firstAnswer.begin() + 2, firstAnswer.end());
            const DnsBytes secondAnswer =
                framedDnsMessage(withDnsId(dnsMessage("second.test", {{"second.test", 1, 60, second}}), 0x5678));
            rest.insert(rest.end(), secondAnswer.begin(), secondAnswer.end());

            std::promise<void> lengthRead;
            std::thread responder([&] {
                const int accepted = ::accept4(server.descriptor(), nullptr, nullptr, SOCK_CLOEXEC);
                if (accepted < 0) return;
                std::string asked;
                if (receiveExactly(accepted, asked, queries.size())) {
                    (void)::send(accepted, firstAnswer.data(), 2, MSG_NOSIGNAL);
                    // The length has arrived before the rest is written: they cannot share a segment.
                    lengthRead.get_future().wait();
                    (void)::send(accepted, rest.data(), rest.size(), MSG_NOSIGNAL);
                }
                ::close(accepted);
            });
            const bool loopback = serverAddress != PrivateNetworkAddresses::second;
            const TestSocket client(Role::tcpClient, loopback ? serverAddress : PrivateNetworkAddresses::first);
            ASSERT_TRUE(client.connectTo(serverAddress, 53));
            ASSERT_EQ(::send(client.descriptor(), queries.data(), queries.size(), MSG_NOSIGNAL),
                      static_cast<ssize_t>(queries.size()));
            std::string received;
            const bool lengthArrived = receiveExactly(client.descriptor(), received, 2);
            lengthRead.set_value();
            const bool restArrived = lengthArrived && receiveExactly(client.descriptor(), received, rest.size());
            responder.join();
            ASSERT_TRUE(restArrived);

            for (const auto& [address, name] : {std::pair{&first, "first.test"}, std::pair{&second, "second.test"}}) {
                EXPECT_EQ(learnedName(host, *address), name);
            }
        }
    });
}

TEST_F(LinuxNetworkFilterHostTest, AnAnswerToNoQueryOfThisMachineTeachesNothing) {
    inPrivateNamespace([&] {
        const TestSocket resolver(Role::udp, PrivateNetworkAddresses::second, 53);
        LinuxNetworkFilterHost host(options());
        ASSERT_TRUE(start(host));

        // Unasked, from the resolver's address and port: forged.test is 10.231.0.9.
        const TestSocket victim(Role::udp, PrivateNetworkAddresses::first);
        const std::vector<std::uint8_t> forged = {
            0xab, 0xcd, 0x81, 0x80, 0, 1, 0,    1,    0, 0, 0, 0, 6, 'f', 'o',  'r',  'g', 'e', 'd', 4,   't', 'e', 's',
            't',  0,    0,    1,    0, 1, 0xc0, 0x0c, 0, 1, 0, 1, 0, 0,   0x0e, 0x10, 0,   4,   10,  231, 0,   9};
        const sockaddr_in target = TestSocket::socketAddress(PrivateNetworkAddresses::first, victim.port());
        ASSERT_GT(::sendto(resolver.descriptor(), forged.data(), forged.size(), 0,
                           reinterpret_cast<const sockaddr*>(&target), sizeof target),
                  0);
        std::uint8_t received[512];
        ASSERT_GT(::recv(victim.descriptor(), received, sizeof received, 0), 0) << "the forged answer arrived";

        // Answers are learned in the order they arrive: once this one is learned, so would the forged one be.
        resolveThrough(host, resolver, "10.231.0.5");
        EXPECT_EQ(host.dnsAnswers().name(std::vector<std::uint8_t>{10, 231, 0, 9}, 0), std::nullopt);
    });
}

// Only connections this machine opened to port 53, and that the filter let go, are followed. A
// connection into this machine from port 53 teaches nothing either, even where a service of this
// machine echoes a query to it and the peer then answers it.
TEST_F(LinuxNetworkFilterHostTest, OnlyDnsConnectionsThisMachineOpenedAndLetGoAreRead) {
    inPrivateNamespace([&] {
        const TestSocket resolver(Role::udp, PrivateNetworkAddresses::second, 53);
        LinuxNetworkFilterHost host(options());
        ASSERT_TRUE(start(host, [](const NetworkFilterFlow& flow) {
            const bool dnsOverTcp =
                flow.socketFlow->socketProtocol == 6 && flow.socketFlow->remoteEndpoint->port == "53";
            return dnsOverTcp && flow.direction == NetworkFilterFlowDirection::outbound
                       ? NetworkFilterNewFlowVerdict::dropVerdict()
                       : NetworkFilterNewFlowVerdict::allowVerdict();
        }));

        const TestSocket refused(Role::tcpClient, PrivateNetworkAddresses::first);
        EXPECT_FALSE(refused.connectTo(PrivateNetworkAddresses::second, 53));

        const DnsBytes forged{10, 231, 0, 9};
        const DnsBytes query = dnsMessage("forged.test", {}, 0x0100);
        const DnsBytes answer = dnsMessage("forged.test", {{"forged.test", 1, 60, forged}});
        // An echo service of this machine, for TCP, and for UDP on the resolver's own socket.
        const TestSocket echo(Role::tcpListener, PrivateNetworkAddresses::first);
        const TestSocket udpEcho(Role::udp, PrivateNetworkAddresses::first);
        const TestSocket peer(Role::tcpClient, PrivateNetworkAddresses::second, 53);
        const DnsBytes framedQuery = framedDnsMessage(query);
        const DnsBytes framedAnswer = framedDnsMessage(answer);
        std::thread echoing([&] {
            const int accepted = ::accept4(echo.descriptor(), nullptr, nullptr, SOCK_CLOEXEC);
            std::string received;
            if (accepted >= 0 && receiveExactly(accepted, received, framedQuery.size())) {
                (void)::send(accepted, received.data(), received.size(), MSG_NOSIGNAL);
                (void)receiveExactly(accepted, received, framedAnswer.size());
            }
            if (accepted >= 0) ::close(accepted);
            std::uint8_t datagram[512];
            sockaddr_in from{};
            socklen_t length = sizeof from;
            const ssize_t size = ::recvfrom(udpEcho.descriptor(), datagram, sizeof datagram, 0,
                                            reinterpret_cast<sockaddr*>(&from), &length);
            if (size > 0) {
                (void)::sendto(udpEcho.descriptor(), datagram, static_cast<std::size_t>(size), 0,
                               reinterpret_cast<const sockaddr*>(&from), length);
                (void)::recv(udpEcho.descriptor(), datagram, sizeof datagram, 0);
            }
        });
        std::string echoed;
        const bool tcpEchoed = peer.connectTo(PrivateNetworkAddresses::first, echo.port()) &&
                               ::send(peer.descriptor(), framedQuery.data(), framedQuery.size(), MSG_NOSIGNAL) > 0 &&
                               receiveExactly(peer.descriptor(), echoed, framedQuery.size()) &&
                               ::send(peer.descriptor(), framedAnswer.data(), framedAnswer.size(), MSG_NOSIGNAL) > 0;
        const sockaddr_in target = TestSocket::socketAddress(PrivateNetworkAddresses::first, udpEcho.port());
        std::uint8_t datagram[512];
        const bool udpEchoed = ::sendto(resolver.descriptor(), query.data(), query.size(), 0,
                                        reinterpret_cast<const sockaddr*>(&target), sizeof target) > 0 &&
                               ::recv(resolver.descriptor(), datagram, sizeof datagram, 0) > 0 &&
                               ::sendto(resolver.descriptor(), answer.data(), answer.size(), 0,
                                        reinterpret_cast<const sockaddr*>(&target), sizeof target) > 0;
        echoing.join();
        ASSERT_TRUE(tcpEchoed);
        ASSERT_TRUE(udpEchoed);

        // Answers are read in the order they arrive: once this one is learned, all before it were read.
        resolveThrough(host, resolver, "10.231.0.5");
        EXPECT_EQ(host.dnsAnswers().name(forged, 0), std::nullopt);
        EXPECT_EQ(host.dnsAnswers().followedConnections(), 0u);
    });
}

std::string rules(const char* program) { return runCommand(program, {"-S"}).outputText; }

TEST_F(LinuxNetworkFilterHostTest, StartReplacesStaleChainsAndStopRemovesThem) {
    inPrivateNamespace([&] {
        const std::string output = std::string(chainPrefix) + "_OUTPUT";
        for (const auto& arguments : std::vector<std::vector<std::string>>{{"-N", output},
                                                                           {"-A", output, "-j", "DROP"},
                                                                           {"-I", "OUTPUT", "-j", output},
                                                                           {"-I", "OUTPUT", "-j", output}}) {
            ASSERT_EQ(runCommand("/usr/sbin/iptables", arguments).exitStatus, 0);
        }
        LinuxNetworkFilterHost host(options());
        ASSERT_TRUE(start(host));
        EXPECT_TRUE(host.isFiltering());
        for (const char* program : {"/usr/sbin/iptables", "/usr/sbin/ip6tables"}) {
            const std::string installed = rules(program);
            EXPECT_EQ(installed.find("-A OUTPUT -j " + output), installed.rfind("-A OUTPUT -j " + output)) << installed;
            EXPECT_NE(installed.find("-A OUTPUT -j " + output), std::string::npos) << installed;
            EXPECT_NE(installed.find("NFQUEUE --queue-num 27840 --queue-bypass"), std::string::npos) << installed;
            EXPECT_EQ(installed.find("-A " + output + " -j DROP"), std::string::npos) << installed;
        }
        host.stop(NetworkFilterStopReason::userInitiated);
        EXPECT_FALSE(host.isFiltering());
        for (const char* program : {"/usr/sbin/iptables", "/usr/sbin/ip6tables"}) {
            EXPECT_EQ(rules(program).find(chainPrefix), std::string::npos) << rules(program);
        }
    });
}

TEST_F(LinuxNetworkFilterHostTest, FollowsEnabledInTheConfigurationWhileItRuns) {
    inPrivateNamespace([&] {
        const auto configuration = directory.path() / "FilterConfiguration.json";
        writeFilterConfiguration(configuration, R"({"enabled": false})");
        auto hostOptions = options();
        hostOptions.configurationCheckInterval = std::chrono::milliseconds(20);
        LinuxNetworkFilterHost host(hostOptions);
        std::mutex mutex;
        std::vector<TestProvider*> made;
        std::optional<NetworkFilterError> error;
        host.start(
            [&](NetworkFilterProviderServices& services) {
                auto provider = std::make_unique<TestProvider>(services, TestProvider::Decide{});
                std::lock_guard lock(mutex);
                made.push_back(provider.get());
                return provider;
            },
            [&](std::optional<NetworkFilterError> result) { error = std::move(result); });
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code, NetworkFilterError::Code::disabled);
        const auto providers = [&] {
            std::lock_guard lock(mutex);
            return made;
        };
        EXPECT_TRUE(providers().empty());
        EXPECT_EQ(rules("/usr/sbin/iptables").find(chainPrefix), std::string::npos);

        for (int round = 1; round <= 2; ++round) {
            SCOPED_TRACE(round);
            writeFilterConfiguration(configuration, R"({"enabled": true})");
            ASSERT_TRUE(waitUntil([&] { return host.isFiltering(); }));
            ASSERT_EQ(providers().size(), static_cast<std::size_t>(round)) << "a new provider for each start";
            EXPECT_NE(rules("/usr/sbin/iptables").find(chainPrefix), std::string::npos);
            // Flows reach the new provider.
            const TestSocket listener(Role::tcpListener, PrivateNetworkAddresses::second);
            const TestSocket client(Role::tcpClient, PrivateNetworkAddresses::first);
            EXPECT_TRUE(client.connectTo(PrivateNetworkAddresses::second, listener.port()));
            (void)providers().back()->waitForFlowTo(listener.port());

            writeFilterConfiguration(configuration, R"({"enabled": false, "vendorConfiguration": {}})");
            ASSERT_TRUE(waitUntil([&] { return providers().back()->stopReason().has_value(); }));
            EXPECT_EQ(providers().back()->stopReason(), NetworkFilterStopReason::configurationDisabled);
            EXPECT_FALSE(host.isFiltering());
            for (const char* program : {"/usr/sbin/iptables", "/usr/sbin/ip6tables"}) {
                EXPECT_EQ(rules(program).find(chainPrefix), std::string::npos) << rules(program);
            }
        }
        host.stop(NetworkFilterStopReason::userInitiated);
        EXPECT_EQ(providers().back()->stopReason(), NetworkFilterStopReason::configurationDisabled)
            << "an idle host has no provider left to stop";
    });
}

}  // namespace
}  // namespace corvagate::platform

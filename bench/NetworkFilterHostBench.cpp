// What the network filter's Linux host adds to a new connection. Inside a network namespace of its
// own (so no rule reaches the machine's network), TCP connects from 10.231.0.1 to a listener on
// 10.231.0.2 are timed one by one (connect() until the handshake completes), first with no queue,
// then through the host with a provider that allows every flow (once with process attribution
// left out, once with it), in the same run; then 8 threads connect at once for the throughput. Process attribution
// (socket owner over sock_diag, holding process from /proc, audit token) is timed on its own for an established socket
// with a warm cache. Prints medians and 90th percentiles in microseconds.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/netfilter/LinuxNetworkFilterHost.hpp"
#include "platform/netfilter/PrivateNetworkNamespace.hpp"
#include "platform/netfilter/SocketProcessFinder.hpp"
#include "platform/network/SocketOwner.hpp"
#include "platform/process/ProcessAuditToken.hpp"
#include "testing/FakeSocketOwner.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {
namespace {

using namespace platform;
using Clock = std::chrono::steady_clock;

constexpr int sequentialConnects = 3000;
constexpr int concurrentThreads = 8;
constexpr int concurrentConnectsPerThread = 1500;
constexpr int attributionRounds = 20000;

sockaddr_in socketAddress(const char* address, std::uint16_t port) {
    sockaddr_in result{};
    result.sin_family = AF_INET;
    result.sin_port = htons(port);
    ::inet_pton(AF_INET, address, &result.sin_addr);
    return result;
}

std::uint16_t portOf(int descriptor) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// A listener that accepts and closes until stopped.
class Listener {
public:
    // The second address lives in the namespace's peer: the listener is made there.
    Listener() {
        inPeerNetworkNamespace([this] { descriptor_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); });
        const sockaddr_in local = socketAddress(PrivateNetworkAddresses::second, 0);
        ::bind(descriptor_, reinterpret_cast<const sockaddr*>(&local), sizeof local);
        ::listen(descriptor_, 4096);
        port_ = portOf(descriptor_);
        acceptor_ = std::thread([this] {
            for (;;) {
                const int connection = ::accept4(descriptor_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) return;
                ::close(connection);
            }
        });
    }
    ~Listener() {
        ::shutdown(descriptor_, SHUT_RDWR);
        acceptor_.join();
        ::close(descriptor_);
    }
    std::uint16_t port() const { return port_; }

private:
    int descriptor_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
};

// Microseconds from connect() to an established connection; the socket is reset on close, so no
// TIME_WAIT piles up.
double timedConnect(std::uint16_t port) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in local = socketAddress(PrivateNetworkAddresses::first, 0);
    ::bind(client, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    const sockaddr_in remote = socketAddress(PrivateNetworkAddresses::second, port);
    const auto start = Clock::now();
    const int result = ::connect(client, reinterpret_cast<const sockaddr*>(&remote), sizeof remote);
    const auto end = Clock::now();
    const linger reset{1, 0};
    ::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(client);
    if (result != 0) return -1;
    return std::chrono::duration<double, std::micro>(end - start).count();
}

struct Summary {
    double median = 0;
    double p90 = 0;
};

Summary summarize(std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    if (samples.empty()) return {};
    return {samples[samples.size() / 2], samples[samples.size() * 9 / 10]};
}

Summary sequential(std::uint16_t port) {
    std::vector<double> samples;
    for (int i = 0; i < sequentialConnects; ++i) {
        const double micros = timedConnect(port);
        if (micros >= 0) samples.push_back(micros);
    }
    return summarize(samples);
}

double concurrentFlowsPerSecond(std::uint16_t port) {
    std::atomic<int> failures{0};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < concurrentThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < concurrentConnectsPerThread; ++i) {
                if (timedConnect(port) < 0) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return (concurrentThreads * concurrentConnectsPerThread - failures.load()) / seconds;
}

class AllowAll final : public NetworkFilterDataProvider {
public:
    explicit AllowAll(NetworkFilterProviderServices& services) : services_(services) {}
    void startFilter(NetworkFilterStartCompletion completion) override {
        services_.apply({NetworkFilterAction::filterData}, std::move(completion));
    }
    void stopFilter(NetworkFilterStopReason, NetworkFilterStopCompletion completion) override { completion(); }
    NetworkFilterNewFlowVerdict handleNewFlow(const NetworkFilterFlow&) override {
        return NetworkFilterNewFlowVerdict::allowVerdict();
    }
    void handle(const NetworkFilterReport&) override {}

private:
    NetworkFilterProviderServices& services_;
};

InetSocketAddress inetAddress(int descriptor, bool peer) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    if (peer) {
        ::getpeername(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    } else {
        ::getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
    }
    return *InetSocketAddress::fromSockaddr(reinterpret_cast<sockaddr*>(&address), length);
}

template <typename Step>
Summary timed(Step step) {
    std::vector<double> samples;
    samples.reserve(attributionRounds);
    for (int i = 0; i < attributionRounds; ++i) {
        const auto start = Clock::now();
        step();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return summarize(samples);
}

// The host's attribution of one flow, step by step and whole, for an established connection of
// this process, after a first lookup has filled the holder cache.
void attribution(std::uint16_t port) {
    const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_in local = socketAddress(PrivateNetworkAddresses::first, 0);
    ::bind(client, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    const sockaddr_in remote = socketAddress(PrivateNetworkAddresses::second, port);
    if (::connect(client, reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0) return;
    const InetSocketAddress own = inetAddress(client, false);
    const InetSocketAddress peer = inetAddress(client, true);
    const SocketOwner& owner = SockDiagSocketOwner::shared();
    SocketProcessFinder finder;
    const auto socket = owner.socketFor(SocketProtocol::tcp, own, peer);
    if (!socket || !finder.find(socket->inode, socket->owner)) {
        std::fprintf(stderr, "attribution found no process\n");
        return;
    }
    bool complete = true;
    const Summary lookup = timed([&] { complete &= owner.socketFor(SocketProtocol::tcp, own, peer).has_value(); });
    const Summary holder = timed([&] { complete &= finder.find(socket->inode, socket->owner).has_value(); });
    const Summary token = timed([&] { complete &= readProcessAuditToken(::getpid()).has_value(); });
    // A socket the finder has not seen, as every new connection brings: every process of its owner
    // is read for the socket's holders.
    const Summary unseen = timed([&] {
        const int fresh = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct stat status {};
        ::fstat(fresh, &status);
        complete &= finder.find(status.st_ino, ::geteuid()).has_value();
        ::close(fresh);
    });
    const Summary whole = timed([&] {
        const auto found = owner.socketFor(SocketProtocol::tcp, own, peer);
        const auto pid = found ? finder.find(found->inode, found->owner) : std::nullopt;
        complete &= pid && readProcessAuditToken(*pid).has_value();
    });
    ::close(client);
    std::printf("\n| process attribution, warm cache (us) | median | p90 |\n|---|---|---|\n");
    std::printf("| socket owner and inode (sock_diag) | %.1f | %.1f |\n", lookup.median, lookup.p90);
    std::printf("| holding process (cached, rechecked) | %.1f | %.1f |\n", holder.median, holder.p90);
    std::printf("| holding process of a socket not seen before | %.1f | %.1f |\n", unseen.median, unseen.p90);
    std::printf("| audit token from /proc | %.1f | %.1f |\n", token.median, token.p90);
    std::printf("| whole attribution | %.1f | %.1f |\n", whole.median, whole.p90);
    if (!complete) std::printf("(some lookups found nothing)\n");
}

std::pair<Summary, double> throughHost(const LinuxNetworkFilterHost::Options& options, std::uint16_t port);

void run() {
    TemporaryDirectory directory;
    LinuxNetworkFilterHost::Options options;
    options.chains.chainPrefix = "CGBENCH";
    options.configuration.path = directory.path() / "FilterConfiguration.json";
    options.diagnostics = [](LogLevel, std::string_view) {};

    Listener listener;
    (void)sequential(listener.port());  // warm up the kernel's paths
    const Summary plain = sequential(listener.port());
    const double plainRate = concurrentFlowsPerSecond(listener.port());

    // The same through the host without attribution (no socket is ever found), then with it.
    const FakeSocketOwner noSockets;
    auto withoutAttribution = options;
    withoutAttribution.socketOwner = &noSockets;
    const auto [queued, queuedRate] = throughHost(withoutAttribution, listener.port());
    const auto [filtered, filteredRate] = throughHost(options, listener.port());

    std::printf(
        "| measure | no queue | queue, no attribution | queue and attribution | added by the host |\n"
        "|---|---|---|---|---|\n");
    std::printf("| connect latency, median (us) | %.1f | %.1f | %.1f | %.1f |\n", plain.median, queued.median,
                filtered.median, filtered.median - plain.median);
    std::printf("| connect latency, p90 (us) | %.1f | %.1f | %.1f | %.1f |\n", plain.p90, queued.p90, filtered.p90,
                filtered.p90 - plain.p90);
    std::printf("| flows/s, %d concurrent connectors | %.0f | %.0f | %.0f | |\n", concurrentThreads, plainRate,
                queuedRate, filteredRate);
    attribution(listener.port());
}

std::pair<Summary, double> throughHost(const LinuxNetworkFilterHost::Options& options, std::uint16_t port) {
    Summary filtered;
    double filteredRate = 0;
    {
        LinuxNetworkFilterHost host(options);
        std::promise<std::optional<NetworkFilterError>> started;
        host.start([](NetworkFilterProviderServices& services) { return std::make_unique<AllowAll>(services); },
                   [&](std::optional<NetworkFilterError> error) { started.set_value(error); });
        if (const auto error = started.get_future().get()) {
            std::fprintf(stderr, "the host did not start: %s\n", error->localizedDescription.c_str());
            std::exit(1);
        }
        filtered = sequential(port);
        filteredRate = concurrentFlowsPerSecond(port);
        host.stop(NetworkFilterStopReason::userInitiated);
    }
    return {filtered, filteredRate};
}

}  // namespace
}  // namespace corvagate

int main() {
    if (const auto reason = corvagate::platform::runInPrivateNetworkNamespace([] { corvagate::run(); })) {
        std::fprintf(stderr, "skipped: %s\n", reason->c_str());
        return 1;
    }
    return 0;
}

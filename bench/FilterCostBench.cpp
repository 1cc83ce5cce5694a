// The network filter program's cost per flow, side by side with the floor of its design (a
// single-threaded netfilter-queue program that accepts everything), in one run.
//
// Each program runs as root in a network and mount namespace of its own (a private /etc with the
// filter's configuration, a private /run); a listener runs in a second namespace, reached over a
// veth pair, so connects leave through a real interface and are queued like any machine's traffic.
// The filter decides every connect by a stored rule among 10,000 (then 100,000), read from a
// console user's container of the run's own; but for one stretch it runs without the observer, so
// the connector is found by the live lookup. Measured for both programs, in turns of a few connects each (so that the
// machine's other load falls on both alike):
//
// - steady connects (connect() until the handshake completes), one connector, median and p99;
// - the same while 50 programs a second are started beside it, and again with the process observer
//   running beside the filter (in its mount namespace, so the filter reads the graph it writes);
// - with the observer running, a new process's bursts of 64 connections at once to a port that a rule
//   opens only to this program (by its executable): how long until the last completed, and how
//   many were refused (the filter decided them without their program) or timed out;
// - the program's CPU time per flow (all its threads, from schedstat) and its system calls per flow
//   (strace -f -c over a separate stretch of connects);
// - the first connect of a new process, the same two levels below a process the observer's graph
//   holds (a child's child of a process of the benchmark's own, started while the observer ran), and
//   the same with 2,000 extra sleeping processes;
// - for the filter: the first connect after RuleSnapshot.json was replaced (10,000 and 100,000
//   rules; the replacement is given the filter's 100 ms recheck interval first), and its resident
//   memory at 100,000 rules;
// - steady connects again (10,000 rules) while another user (uid 65534) starts, four times a second,
//   a tree of 32 nested processes each with 100,000 one-byte arguments, whose deepest process opens
//   64 connections at once; and the filter's resident memory after that;
// - the filter's resident memory after 256 flows of the same user's process whose chain is 32
//   nested processes of 32,768 one-byte arguments, once the filter has gone quiet again (and how
//   long that took);
// - steady connects again while the same user holds 2,000 processes with the same 1,000 listening
//   sockets each (in the filter's network namespace) and is sent 32 connections at a time to them
//   from the listener's side: inbound flows, which no kernel record names, so the filter looks for
//   each one's process among that user's 2,000,000 descriptors. The floor queues no inbound
//   connection, so only the filter's share of the machine changes for it;
// - and the filter's peak resident memory over the whole run.
//
// Usage: corvagate_filter_cost_bench [steady connects]. Needs root, iptables, ip and strace, and room
// for 2,000 more processes of uid 65534.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchFigures.hpp"
#include "SleepingChildren.hpp"
#include "ipc-contracts/RuleSnapshotStore.hpp"
#include "platform/netfilter/NetfilterChains.hpp"
#include "testing/RuleBuilder.hpp"
#include "testing/StoredRuleMix.hpp"
#include "testing/TemporaryDirectory.hpp"

extern char** environ;

namespace corvagate {
namespace {

using bench::Figures;
using bench::figuresOf;

constexpr const char* localAddress = "10.232.0.1";
constexpr const char* remoteAddress = "10.232.0.2";
constexpr std::uint16_t remotePort = 5000;
// Connects to this port are allowed only to the benchmark's own program (by its executable), so that a
// flow the filter decides without its process is refused.
constexpr std::uint16_t burstPort = 5001;
constexpr int burstFlows = 64;
constexpr int burstRounds = 10;
constexpr int floorQueue = 27840;
constexpr int warmUpConnects = 200;
constexpr int defaultSteadyConnects = 2000;
constexpr int tracedConnects = 500;
constexpr int newProcessRounds = 30;
constexpr int sleeperCount = 2000;
constexpr int replaceRounds = 5;
constexpr int connectTimeoutMilliseconds = 2000;
constexpr uid_t treeUser = 65534;
constexpr int treeDepth = 32;
constexpr int treeArguments = 100000;
constexpr int treeFlows = 64;
constexpr int treesPerSecond = 4;
constexpr const char* treeMode = "--tree";
constexpr int chainArguments = 32768;
constexpr int chainFlows = 256;
constexpr const char* chainMode = "--chain";
constexpr int holderProcesses = 2000;
constexpr int holderSockets = 1000;
constexpr std::uint16_t holderFirstPort = 40000;
constexpr int holderConnectsAtOnce = 32;
constexpr const char* holdersMode = "--holders";
// The descriptor the holders say on that they are ready, by closing it.
constexpr int holdersReadyDescriptor = 3;
// The connects measured beside the holders stop here, whatever is left: each failed one takes the
// connect timeout.
constexpr auto holdersStretchLimit = std::chrono::seconds(90);
// The filter counts as quiet again once it used less than this share of one CPU over a poll.
constexpr double quietCpuShare = 0.05;
constexpr auto quietPoll = std::chrono::milliseconds(500);
constexpr auto quietDeadline = std::chrono::minutes(5);

std::string readText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

double nowMicroseconds() {
    timespec time{};
    ::clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<double>(time.tv_sec) * 1e6 + static_cast<double>(time.tv_nsec) / 1e3;
}

// CPU time of every thread of the process, in nanoseconds.
std::uint64_t cpuNanoseconds(pid_t pid) {
    std::uint64_t total = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* directory = ::opendir(tasks.c_str());
    if (directory == nullptr) return 0;
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        std::istringstream schedstat(readText(tasks + "/" + entry->d_name + "/schedstat"));
        std::uint64_t running = 0;
        schedstat >> running;
        total += running;
    }
    ::closedir(directory);
    return total;
}

// A "<field>:  <n> kB" line of the process's status: VmRSS (resident now) or VmHWM (its peak).
long statusKiB(pid_t pid, std::string_view field) {
    std::istringstream status(readText("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line)) {
        if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 && line[field.size()] == ':')
            return std::atol(line.c_str() + field.size() + 1);
    }
    return -1;
}

long residentKiB(pid_t pid) { return statusKiB(pid, "VmRSS"); }

// Waits until the process used less than quietCpuShare of a CPU over a poll, at most quietDeadline;
// the seconds that took.
double secondsUntilQuiet(pid_t pid) {
    const auto start = std::chrono::steady_clock::now();
    std::uint64_t before = cpuNanoseconds(pid);
    while (std::chrono::steady_clock::now() - start < quietDeadline) {
        std::this_thread::sleep_for(quietPoll);
        const std::uint64_t now = cpuNanoseconds(pid);
        const double share =
            static_cast<double>(now - before) / static_cast<double>(std::chrono::nanoseconds(quietPoll).count());
        before = now;
        if (share < quietCpuShare) break;
    }
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Runs `body` on a thread in the network namespace of `pid`.
void inNamespaceOf(pid_t pid, const std::function<void()>& body) {
    const int descriptor = ::open(("/proc/" + std::to_string(pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    std::thread([&] {
        if (descriptor >= 0 && ::setns(descriptor, CLONE_NEWNET) == 0) body();
    }).join();
    if (descriptor >= 0) ::close(descriptor);
}

bool run(const std::vector<std::string>& arguments, pid_t namespaceOf) {
    const int descriptor = ::open(("/proc/" + std::to_string(namespaceOf) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<std::string> rest(arguments.begin() + 1, arguments.end());
    const auto result = platform::runCommand(arguments[0], rest, descriptor);
    if (descriptor >= 0) ::close(descriptor);
    if (result.exitStatus != 0) std::fprintf(stderr, "%s failed: %s\n", arguments[0].c_str(), result.errorText.c_str());
    return result.exitStatus == 0;
}

void bringLoopbackUp() {
    const int socketFd = ::socket(AF_INET, SOCK_DGRAM, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    if (socketFd >= 0 && ::ioctl(socketFd, SIOCGIFFLAGS, &request) == 0) {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        (void)::ioctl(socketFd, SIOCSIFFLAGS, &request);
    }
    if (socketFd >= 0) ::close(socketFd);
}

// A child that has moved into namespaces of its own, then waits on `go` before it goes on.
struct Child {
    pid_t pid = -1;
    int go = -1;

    void release() {
        const char byte = 1;
        (void)!::write(go, &byte, 1);
        ::close(go);
        go = -1;
    }
    void end() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

// In a forked child: killed when the thread that forked it ends (so that a benchmark stopped midway
// leaves none of its processes behind), or exits at once if that has happened already. After any
// change of the child's user, which clears it. Only system calls.
void endWithParent(pid_t parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(59);
}

// Forks; the child unshares `flags`, runs `prepare`, tells the parent, waits for release() and runs
// `then`, which does not return. Only system calls in the child, which ends with the thread that
// forked it (so that a benchmark stopped midway leaves no filter, floor or listener behind with its
// rules and kernel programs): from the main thread only.
Child forkInto(int flags, const std::function<void()>& prepare, const std::function<void()>& then) {
    int ready[2], go[2];
    if (::pipe(ready) != 0 || ::pipe(go) != 0) return {};
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        endWithParent(parent);
        ::close(ready[0]);
        ::close(go[1]);
        if (::unshare(flags) != 0) ::_exit(90);
        prepare();
        const char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        char got = 0;
        if (::read(go[0], &got, 1) != 1) ::_exit(91);
        then();
        ::_exit(92);
    }
    ::close(ready[1]);
    ::close(go[0]);
    char byte = 0;
    const bool isReady = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    Child child{pid, go[1]};
    if (!isReady) {
        child.end();
        return {};
    }
    return child;
}

Child startListener() {
    return forkInto(
        CLONE_NEWNET, [] { bringLoopbackUp(); },
        [] {
            pollfd listeners[2];
            int index = 0;
            for (const std::uint16_t port : {remotePort, burstPort}) {
                const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
                const int one = 1;
                ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(port);
                ::inet_pton(AF_INET, remoteAddress, &address.sin_addr);
                if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ::_exit(93);
                ::listen(listener, 4096);
                listeners[index++] = {listener, POLLIN, 0};
            }
            for (;;) {
                if (::poll(listeners, 2, -1) <= 0) continue;
                for (const pollfd& listener : listeners) {
                    if ((listener.revents & POLLIN) == 0) continue;
                    for (int accepted; (accepted = ::accept(listener.fd, nullptr, nullptr)) >= 0;) ::close(accepted);
                }
            }
        });
}

struct Program {
    std::string name;
    std::vector<std::string> argv;
    std::string configuration;  // written to /etc/corvagate/FilterConfiguration.json when not empty
    std::string readyText;      // in its log once it takes flows
    bool needsQueueRule = false;
};

class Subject {
public:
    Subject(Program program, const std::filesystem::path& directory)
        : program_(std::move(program)),
          scratch_((directory / (program_.name + "-scratch")).string()),
          upper_(scratch_ + "/upper"),
          work_(scratch_ + "/work"),
          overlay_("lowerdir=/etc,upperdir=" + upper_ + ",workdir=" + work_),
          log_((directory / (program_.name + ".log")).string()) {
        std::filesystem::create_directories(scratch_);
    }
    ~Subject() {
        connector_.reset();
        stopHolder();
        stopObserver();
        runner_.end();
        listener_.end();
    }

    std::optional<std::string> start() {
        listener_ = startListener();
        if (listener_.pid < 0) return "the listener did not start";
        std::vector<char*> argv;
        for (auto& argument : program_.argv) argv.push_back(argument.data());
        argv.push_back(nullptr);
        runner_ = forkInto(
            CLONE_NEWNS | CLONE_NEWNET,
            [this] {
                if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(94);
                if (::mount("tmpfs", scratch_.c_str(), "tmpfs", 0, "mode=0700") != 0) ::_exit(95);
                ::mkdir(upper_.c_str(), 0755);
                ::mkdir(work_.c_str(), 0700);
                if (::mount("overlay", "/etc", "overlay", 0, overlay_.c_str()) != 0) ::_exit(96);
                if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) ::_exit(97);
                // The observer started in this mount namespace writes its container under root's home.
                if (::mount("tmpfs", "/root", "tmpfs", 0, "mode=0700") != 0) ::_exit(97);
                if (!program_.configuration.empty()) {
                    ::mkdir("/etc/corvagate", 0755);
                    const int fd =
                        ::open("/etc/corvagate/FilterConfiguration.json", O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    if (fd < 0 || ::write(fd, program_.configuration.data(), program_.configuration.size()) < 0)
                        ::_exit(98);
                    ::close(fd);
                }
                bringLoopbackUp();
            },
            [this, &argv] {
                const int logFd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
                if (logFd >= 0) ::dup2(logFd, STDERR_FILENO);
                ::execve(argv[0], argv.data(), environ);
                ::_exit(99);
            });
        if (runner_.pid < 0) return "the program's namespaces could not be made";
        const pid_t runner = runner_.pid;
        const std::string peerNamespace = std::to_string(listener_.pid);
        const bool linked =
            run({"/usr/sbin/ip", "link", "add", "cga", "type", "veth", "peer", "name", "cgb", "netns", peerNamespace},
                runner) &&
            run({"/usr/sbin/ip", "addr", "add", std::string(localAddress) + "/24", "dev", "cga"}, runner) &&
            run({"/usr/sbin/ip", "link", "set", "cga", "up"}, runner) &&
            run({"/usr/sbin/ip", "addr", "add", std::string(remoteAddress) + "/24", "dev", "cgb"}, listener_.pid) &&
            run({"/usr/sbin/ip", "link", "set", "cgb", "up"}, listener_.pid);
        if (!linked) return "the veth pair could not be made";
        if (program_.needsQueueRule &&
            !run({"/usr/sbin/iptables", "-I", "OUTPUT", "-p", "tcp", "-m", "conntrack", "--ctstate", "NEW", "-j",
                  "NFQUEUE", "--queue-num", std::to_string(floorQueue), "--queue-bypass"},
                 runner)) {
            return "the queue rule could not be installed";
        }
        listener_.release();
        runner_.release();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (readText(log_).find(program_.readyText) == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || ::waitpid(runner, nullptr, WNOHANG) == runner) {
                return program_.name + " did not come up: " + readText(log_);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    // The process observer, in this subject's mount namespace (so its root-only graph lands in the
    // /run this subject reads) and the machine's network namespace (the kernel sends process events
    // there only). Nothing when it did not come up.
    std::optional<std::string> startObserver() {
        const std::string observerLog = log_ + ".observer";
        const std::string mountNamespace = "/proc/" + std::to_string(runner_.pid) + "/ns/mnt";
        const pid_t parent = ::getpid();
        observer_ = ::fork();
        if (observer_ == 0) {
            endWithParent(parent);
            const int logFd = ::open(observerLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int namespaceFd = ::open(mountNamespace.c_str(), O_RDONLY | O_CLOEXEC);
            if (logFd < 0 || namespaceFd < 0 || ::setns(namespaceFd, CLONE_NEWNS) != 0) ::_exit(80);
            ::dup2(logFd, STDERR_FILENO);
            char program[] = CORVAGATE_OBSERVER_PROGRAM;
            char* argv[] = {program, nullptr};
            ::execve(program, argv, environ);
            ::_exit(81);
        }
        if (observer_ < 0) return "the observer could not be started";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (readText(observerLog).find("Process observer subscribed") == std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline || ::waitpid(observer_, nullptr, WNOHANG) == observer_) {
                observer_ = -1;
                return "the observer did not come up: " + readText(observerLog);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its first snapshot is written
        return std::nullopt;
    }
    void stopObserver() {
        if (observer_ <= 0) return;
        ::kill(observer_, SIGTERM);
        ::waitpid(observer_, nullptr, 0);
        observer_ = -1;
    }

    pid_t pid() const { return runner_.pid; }
    pid_t peerPid() const { return listener_.pid; }
    int failedConnects() const { return failedConnects_; }
    const std::string& name() const { return program_.name; }

    // One connect from this thread (in the program's namespace) until the handshake completes, in µs;
    // negative when it failed.
    // A dropped connect counts as failed after `connectTimeout` instead of waiting out the SYN
    // retries.
    static double connectOnce() {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(remotePort);
        ::inet_pton(AF_INET, remoteAddress, &address.sin_addr);
        const double start = nowMicroseconds();
        int result = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        if (result != 0 && errno == EINPROGRESS) {
            pollfd waiting{fd, POLLOUT, 0};
            int error = ETIMEDOUT;
            socklen_t length = sizeof error;
            if (::poll(&waiting, 1, connectTimeoutMilliseconds) == 1)
                (void)::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
            result = error == 0 ? 0 : -1;
        }
        const double took = nowMicroseconds() - start;
        const linger abort{1, 0};  // no TIME_WAIT: thousands of connects need their ports again
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
        return result == 0 ? took : -1;
    }

    // Steady connects, all from the subject's one connector thread.
    std::vector<double> connects(int count) const {
        if (!connector_) connector_ = std::make_unique<Connector>(runner_.pid);
        auto [samples, failed] = connector_->connects(count);
        failedConnects_ += failed;
        return samples;
    }

    // A connect by a process made for it, timed inside that process.
    std::vector<double> newProcessConnects(int count) const {
        std::vector<double> samples;
        inNamespaceOf(runner_.pid, [&] {
            for (int i = 0; i < count; ++i) {
                int result[2];
                if (::pipe(result) != 0) return;
                const pid_t child = ::fork();
                if (child == 0) {
                    const double took = connectOnce();
                    (void)!::write(result[1], &took, sizeof took);
                    ::_exit(0);
                }
                ::close(result[1]);
                double took = -1;
                if (::read(result[0], &took, sizeof took) == sizeof took && took >= 0)
                    samples.push_back(took);
                else
                    ++failedConnects_;
                ::close(result[0]);
                ::waitpid(child, nullptr, 0);
            }
        });
        return samples;
    }

    // What a burst of connects did: how long until the last completed or failed (negative when the
    // burst could not be made), and how many were refused (the filter decided them without the
    // program its rule allows) or timed out.
    struct Burst {
        double microseconds = -1;
        int refused = 0;
        int timedOut = 0;
    };
    // A process made for it opens burstFlows connections to the burst port at once, as a browser or a
    // package manager starting does.
    Burst burst() const {
        Burst result;
        inNamespaceOf(runner_.pid, [&] {
            int report[2];
            if (::pipe(report) != 0) return;
            const pid_t child = ::fork();
            if (child == 0) {
                // Only system calls and the stack from here: the child of a threaded process.
                Burst made;
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(burstPort);
                ::inet_pton(AF_INET, remoteAddress, &address.sin_addr);
                pollfd connecting[burstFlows];
                const double start = nowMicroseconds();
                for (pollfd& each : connecting) {
                    each = {::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0), POLLOUT, 0};
                    if (each.fd < 0 ||
                        (::connect(each.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 &&
                         errno != EINPROGRESS))
                        ::_exit(1);
                }
                int open = burstFlows;
                while (open > 0) {
                    const double left = connectTimeoutMilliseconds - (nowMicroseconds() - start) / 1e3;
                    if (left <= 0 || ::poll(connecting, burstFlows, static_cast<int>(left)) <= 0) break;
                    for (pollfd& each : connecting) {
                        if (each.fd < 0 || each.revents == 0) continue;
                        int error = 0;
                        socklen_t length = sizeof error;
                        (void)::getsockopt(each.fd, SOL_SOCKET, SO_ERROR, &error, &length);
                        if (error != 0) ++made.refused;
                        const linger abort{1, 0};
                        ::setsockopt(each.fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                        ::close(each.fd);
                        each.fd = -1;
                        --open;
                    }
                }
                made.timedOut = open;
                made.microseconds = nowMicroseconds() - start;
                (void)!::write(report[1], &made, sizeof made);
                ::_exit(0);
            }
            ::close(report[1]);
            if (child > 0 && ::read(report[0], &result, sizeof result) != sizeof result) result = Burst{};
            ::close(report[0]);
            if (child > 0) ::waitpid(child, nullptr, 0);
        });
        return result;
    }

    // A process of this program's own in the subject's network namespace that, for each byte sent to
    // it, starts a child that starts a grandchild, which connects once and sends back the time. The
    // observer's graph holds it when it was started while the observer ran.
    void startHolder() const {
        if (holder_.pid > 0) return;
        int command[2], result[2];
        if (::pipe2(command, O_CLOEXEC) != 0) return;
        if (::pipe2(result, O_CLOEXEC) != 0) {
            ::close(command[0]);
            ::close(command[1]);
            return;
        }
        const int network = ::open(("/proc/" + std::to_string(runner_.pid) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (network < 0 || ::setns(network, CLONE_NEWNET) != 0) ::_exit(70);
            char byte = 0;
            while (::read(command[0], &byte, 1) == 1) {
                const pid_t child = ::fork();
                if (child == 0) {
                    const pid_t grandchild = ::fork();
                    if (grandchild == 0) {
                        const double took = connectOnce();
                        (void)!::write(result[1], &took, sizeof took);
                        ::_exit(0);
                    }
                    ::waitpid(grandchild, nullptr, 0);
                    ::_exit(0);
                }
                ::waitpid(child, nullptr, 0);
            }
            ::_exit(0);
        }
        if (network >= 0) ::close(network);
        ::close(command[0]);
        ::close(result[1]);
        if (pid < 0) {
            ::close(command[1]);
            ::close(result[0]);
            return;
        }
        holder_ = {pid, command[1], result[0]};
    }
    void stopHolder() const {
        if (holder_.pid <= 0) return;
        ::close(holder_.command);
        ::close(holder_.result);
        ::kill(holder_.pid, SIGKILL);
        ::waitpid(holder_.pid, nullptr, 0);
        holder_ = {};
    }

    // A connect by a grandchild of the holder (started now, if it was not before), timed inside it.
    std::vector<double> grandchildConnects(int count) const {
        startHolder();
        std::vector<double> samples;
        for (int i = 0; i < count && holder_.pid > 0; ++i) {
            const char byte = 1;
            double took = -1;
            if (::write(holder_.command, &byte, 1) == 1 && ::read(holder_.result, &took, sizeof took) == sizeof took &&
                took >= 0) {
                samples.push_back(took);
            } else {
                ++failedConnects_;
            }
        }
        return samples;
    }

    // System calls of every thread of the program over `count` connects, per connect.
    double systemCallsPerConnect(int count) const {
        const std::string output = log_ + ".strace";
        std::vector<std::string> arguments = {"strace", "-f", "-c", "-q", "-o", output, "-p", std::to_string(pid())};
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_t tracer = 0;
        if (::posix_spawnp(&tracer, "strace", nullptr, nullptr, argv.data(), environ) != 0) return -1;
        std::this_thread::sleep_for(std::chrono::seconds(1));  // attached to every thread
        (void)connects(count);
        ::kill(tracer, SIGINT);
        ::waitpid(tracer, nullptr, 0);
        std::istringstream summary(readText(output));
        std::string line;
        while (std::getline(summary, line)) {
            std::istringstream fields(line);
            std::vector<std::string> words{std::istream_iterator<std::string>(fields), {}};
            if (words.size() >= 4 && words.back() == "total") return std::atof(words[3].c_str()) / count;
        }
        return -1;
    }

private:
    // A thread of its own in the subject's network namespace that makes the connects it is asked
    // for: every turn of steady connects comes from the same thread, as one program's connects do,
    // rather than from a thread made for the turn, whose first connect would wait for a processor
    // to be found for it.
    class Connector {
    public:
        explicit Connector(pid_t namespaceOf) : thread_([this, namespaceOf] { serve(namespaceOf); }) {}
        ~Connector() {
            {
                std::lock_guard lock(mutex_);
                stopping_ = true;
            }
            changed_.notify_all();
            thread_.join();
        }
        // The times of `count` connects, and how many of them failed.
        std::pair<std::vector<double>, int> connects(int count) {
            std::unique_lock lock(mutex_);
            asked_ = count;
            changed_.notify_all();
            changed_.wait(lock, [this] { return asked_ == 0; });
            return {std::move(samples_), std::exchange(failed_, 0)};
        }

    private:
        void serve(pid_t namespaceOf) {
            const int descriptor =
                ::open(("/proc/" + std::to_string(namespaceOf) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
            const bool entered = descriptor >= 0 && ::setns(descriptor, CLONE_NEWNET) == 0;
            if (descriptor >= 0) ::close(descriptor);
            std::unique_lock lock(mutex_);
            for (;;) {
                changed_.wait(lock, [this] { return stopping_ || asked_ > 0; });
                if (stopping_) return;
                const int count = asked_;
                lock.unlock();
                std::vector<double> samples;
                int failed = 0;
                for (int i = 0; i < count; ++i) {
                    const double took = entered ? connectOnce() : -1;
                    if (took >= 0)
                        samples.push_back(took);
                    else
                        ++failed;
                }
                lock.lock();
                samples_ = std::move(samples);
                failed_ = failed;
                asked_ = 0;
                changed_.notify_all();
            }
        }

        std::mutex mutex_;
        std::condition_variable changed_;
        int asked_ = 0;
        bool stopping_ = false;
        std::vector<double> samples_;
        int failed_ = 0;
        std::thread thread_;  // last: it uses the rest
    };

    Program program_;
    std::string scratch_, upper_, work_, overlay_, log_;
    Child listener_;
    Child runner_;
    mutable std::unique_ptr<Connector> connector_;
    pid_t observer_ = -1;
    struct Holder {
        pid_t pid = -1;
        int command = -1;  // write end
        int result = -1;   // read end
    };
    mutable Holder holder_;
    mutable int failedConnects_ = 0;  // dropped or refused, each after at most the connect timeout
};

// Starts `count` programs a second (/bin/true) until stopped.
class Spawner {
public:
    explicit Spawner(int perSecond) {
        thread_ = std::thread([this, perSecond] {
            char program[] = "/bin/true";
            char* argv[] = {program, nullptr};
            while (!stop_) {
                pid_t child = 0;
                if (::posix_spawn(&child, program, nullptr, nullptr, argv, environ) == 0) ::waitpid(child, nullptr, 0);
                std::this_thread::sleep_for(std::chrono::milliseconds(1000 / perSecond));
            }
        });
    }
    ~Spawner() {
        stop_ = true;
        thread_.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// This program in `mode`, with `oneByteArguments` arguments "x" after the mode.
std::vector<std::string> selfArguments(const char* mode, int oneByteArguments) {
    std::vector<std::string> arguments = {"/proc/self/exe", mode};
    arguments.resize(arguments.size() + static_cast<std::size_t>(oneByteArguments), "x");
    return arguments;
}

std::vector<char*> argumentPointers(std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    return argv;
}

// In a child forked by `parent`: enters the network namespace `network` and becomes treeUser, ending
// with its parent, or exits. Only system calls.
void becomeTreeUser(int network, pid_t parent) {
    if (network < 0 || ::setns(network, CLONE_NEWNET) != 0) ::_exit(60);
    if (::setgroups(0, nullptr) != 0 || ::setgid(treeUser) != 0 || ::setuid(treeUser) != 0) ::_exit(61);
    endWithParent(parent);
}

// Another user's trees of processes with many arguments, started in the network namespace of `pid`
// `treesPerSecond` times a second until destroyed: each a chain of treeDepth processes (this program
// in tree mode, exec'd with treeArguments arguments of one byte, and its children's children, which
// keep that argument area), whose deepest process opens treeFlows connections at once.
class HostileTrees {
public:
    explicit HostileTrees(pid_t namespaceOf) {
        std::vector<std::string> arguments = selfArguments(treeMode, treeArguments);
        std::vector<char*> argv = argumentPointers(arguments);
        char* const noEnvironment[] = {nullptr};
        const int network = ::open(("/proc/" + std::to_string(namespaceOf) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        const pid_t bench = ::getpid();
        starter_ = ::fork();
        if (starter_ == 0) {
            // Only system calls from here: the trees' group ends with this process.
            ::setpgid(0, 0);
            becomeTreeUser(network, bench);
            const pid_t starter = ::getpid();
            const timespec pause{0, 1'000'000'000L / treesPerSecond};
            for (;;) {
                const pid_t tree = ::fork();
                if (tree == 0) {
                    endWithParent(starter);
                    ::execve("/proc/self/exe", argv.data(), noEnvironment);
                    ::_exit(62);
                }
                ::nanosleep(&pause, nullptr);
                while (::waitpid(-1, nullptr, WNOHANG) > 0) {
                }
            }
        }
        if (network >= 0) ::close(network);
        if (starter_ > 0) ::setpgid(starter_, starter_);
    }
    ~HostileTrees() {
        if (starter_ <= 0) return;
        ::kill(-starter_, SIGKILL);
        ::waitpid(starter_, nullptr, 0);
    }
    HostileTrees(const HostileTrees&) = delete;
    HostileTrees& operator=(const HostileTrees&) = delete;

private:
    pid_t starter_ = -1;
};

// Another user's chain of treeDepth nested processes of chainArguments arguments each (this program
// in chain mode and its children's children), whose deepest opens chainFlows connections at once, in
// the network namespace of `pid`; returns when the chain has ended.
void runChain(pid_t namespaceOf) {
    std::vector<std::string> arguments = selfArguments(chainMode, chainArguments - 2);
    std::vector<char*> argv = argumentPointers(arguments);
    char* const noEnvironment[] = {nullptr};
    const int network = ::open(("/proc/" + std::to_string(namespaceOf) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
    const pid_t bench = ::getpid();
    const pid_t top = ::fork();
    if (top == 0) {
        becomeTreeUser(network, bench);
        ::execve("/proc/self/exe", argv.data(), noEnvironment);
        ::_exit(62);
    }
    if (network >= 0) ::close(network);
    if (top > 0) ::waitpid(top, nullptr, 0);
}

// The top of a tree: a chain of children below it, each waiting for its own, and the deepest opens
// `flows` connections at once.
int runTree(int flows) {
    for (int level = 1; level < treeDepth; ++level) {
        const pid_t parent = ::getpid();
        const pid_t child = ::fork();
        if (child != 0) {
            if (child > 0) ::waitpid(child, nullptr, 0);
            return 0;
        }
        endWithParent(parent);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(remotePort);
    ::inet_pton(AF_INET, remoteAddress, &address.sin_addr);
    std::vector<pollfd> connecting;
    for (int flow = 0; flow < flows; ++flow) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) continue;
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 || errno == EINPROGRESS)
            connecting.push_back({fd, POLLOUT, 0});
        else
            ::close(fd);
    }
    const double start = nowMicroseconds();
    std::size_t open = connecting.size();
    while (open > 0) {
        const double left = connectTimeoutMilliseconds - (nowMicroseconds() - start) / 1e3;
        if (left <= 0 || ::poll(connecting.data(), connecting.size(), static_cast<int>(left)) <= 0) break;
        for (pollfd& waiting : connecting) {
            if (waiting.fd >= 0 && waiting.revents != 0) {
                waiting.events = 0;
                waiting.fd = -waiting.fd - 1;  // poll ignores it from now on
                --open;
            }
        }
    }
    const linger abort{1, 0};
    for (const pollfd& waiting : connecting) {
        const int fd = waiting.fd >= 0 ? waiting.fd : -waiting.fd - 1;
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
    }
    return 0;
}

// Holders mode, as treeUser in the filter's network namespace: holderSockets listeners on
// consecutive ports from holderFirstPort, held by this process and holderProcesses - 1 children that
// only wait; says it is ready by closing holdersReadyDescriptor, then waits to be killed with them.
int runHolders() {
    for (int index = 0; index < holderSockets; ++index) {
        const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
        if (listener < 0) return 70;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(holderFirstPort + index));
        ::inet_pton(AF_INET, localAddress, &address.sin_addr);
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 71;
        ::listen(listener, 64);
    }
    const pid_t holder = ::getpid();
    for (int index = 1; index < holderProcesses; ++index) {
        const pid_t child = ::fork();
        if (child == 0) {
            endWithParent(holder);
            ::close(holdersReadyDescriptor);
            for (;;) ::pause();
        }
        if (child < 0) return 72;
    }
    ::close(holdersReadyDescriptor);
    for (;;) ::pause();
}

// Another user's holders (runHolders) in the filter's network namespace, and from the listener's
// side of the veth pair holderConnectsAtOnce connections at a time to their ports, round the ports,
// until destroyed.
class HostileHolders {
public:
    HostileHolders(pid_t filterNamespaceOf, pid_t peerNamespaceOf) {
        std::vector<std::string> arguments = selfArguments(holdersMode, 0);
        std::vector<char*> argv = argumentPointers(arguments);
        char* const noEnvironment[] = {nullptr};
        const int network =
            ::open(("/proc/" + std::to_string(filterNamespaceOf) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        // Each holder keeps every listener and its own few descriptors.
        const rlim_t descriptors = holderSockets + 64;
        const pid_t bench = ::getpid();
        starter_ = ::fork();
        if (starter_ == 0) {
            // Only system calls from here: the holders' group ends with this process.
            ::setpgid(0, 0);
            rlimit limit{};
            if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(63);
            if (limit.rlim_cur < descriptors) {
                limit.rlim_cur = descriptors;
                limit.rlim_max = std::max(limit.rlim_max, descriptors);
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(64);
            }
            becomeTreeUser(network, bench);
            // After the namespace's descriptor is used: it may have the number the holders are given.
            if (ready[1] == holdersReadyDescriptor ? ::fcntl(ready[1], F_SETFD, 0) != 0
                                                   : ::dup2(ready[1], holdersReadyDescriptor) < 0)
                ::_exit(65);
            ::execve("/proc/self/exe", argv.data(), noEnvironment);
            ::_exit(62);
        }
        if (network >= 0) ::close(network);
        ::close(ready[1]);
        if (starter_ > 0) ::setpgid(starter_, starter_);
        // Ready once every holder has let go of the pipe: read gives its end.
        pollfd waiting{ready[0], POLLIN, 0};
        char byte = 0;
        held_ = starter_ > 0 && ::poll(&waiting, 1, 120'000) == 1 && ::read(ready[0], &byte, 1) == 0 &&
                ::waitpid(starter_, nullptr, WNOHANG) == 0;
        ::close(ready[0]);
        if (held_) connector_ = std::thread([this, peerNamespaceOf] { connect(peerNamespaceOf); });
    }
    ~HostileHolders() {
        stop_ = true;
        if (connector_.joinable()) connector_.join();
        if (starter_ <= 0) return;
        ::kill(-starter_, SIGKILL);
        ::waitpid(starter_, nullptr, 0);
    }
    HostileHolders(const HostileHolders&) = delete;
    HostileHolders& operator=(const HostileHolders&) = delete;

    bool held() const { return held_; }
    int connectsMade() const { return made_; }

private:
    void connect(pid_t peerNamespaceOf) {
        const int network =
            ::open(("/proc/" + std::to_string(peerNamespaceOf) + "/ns/net").c_str(), O_RDONLY | O_CLOEXEC);
        if (network < 0 || ::setns(network, CLONE_NEWNET) != 0) return;
        ::close(network);
        struct Open {
            int fd;
            double started;
        };
        std::vector<Open> open;
        int port = 0;
        const linger abort{1, 0};
        while (!stop_) {
            while (static_cast<int>(open.size()) < holderConnectsAtOnce) {
                const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
                if (fd < 0) break;
                sockaddr_in address{};
                address.sin_family = AF_INET;
                address.sin_port = htons(static_cast<std::uint16_t>(holderFirstPort + port));
                port = (port + 1) % holderSockets;
                ::inet_pton(AF_INET, localAddress, &address.sin_addr);
                (void)::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
                open.push_back({fd, nowMicroseconds()});
                ++made_;
            }
            std::vector<pollfd> waiting;
            for (const Open& each : open) waiting.push_back({each.fd, POLLOUT, 0});
            (void)::poll(waiting.data(), waiting.size(), 50);
            const double now = nowMicroseconds();
            std::vector<Open> left;
            for (std::size_t index = 0; index < open.size(); ++index) {
                if (waiting[index].revents == 0 && now - open[index].started < connectTimeoutMilliseconds * 1e3) {
                    left.push_back(open[index]);
                    continue;
                }
                ::setsockopt(open[index].fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
                ::close(open[index].fd);
            }
            open = std::move(left);
        }
        for (const Open& each : open) ::close(each.fd);
    }

    pid_t starter_ = -1;
    bool held_ = false;
    std::atomic<bool> stop_{false};
    std::atomic<int> made_{0};
    std::thread connector_;
};

struct Measured {
    Figures steady, steadyWithStarts, steadyWithObserver, newProcess, belowHeldProcess, newProcessCrowded, burst;
    double cpuPerFlow = 0, systemCalls = 0;
    int burstRefused = 0, burstTimedOut = 0, burstsNotMade = 0;
};

// Both subjects measured in turns of a few connects each, so that the machine's other load (other
// engineers' builds) falls on both alike and the ratios of one run hold.
constexpr int turnConnects = 50;
constexpr int turnNewProcesses = 5;

struct Subjects {
    const Subject* floor;
    const Subject* filter;
};

// `measureTurn(subject, count)` for both subjects in turns until each made `total`; the samples of each.
std::pair<std::vector<double>, std::vector<double>> inTurns(
    const Subjects& subjects, int total, int turn,
    const std::function<std::vector<double>(const Subject&, int)>& measureTurn) {
    std::vector<double> floorSamples, filterSamples;
    for (int done = 0; done < total; done += turn) {
        const int count = std::min(turn, total - done);
        for (auto [subject, samples] : {std::pair{subjects.floor, &floorSamples}, {subjects.filter, &filterSamples}}) {
            const auto taken = measureTurn(*subject, count);
            samples->insert(samples->end(), taken.begin(), taken.end());
        }
    }
    return {floorSamples, filterSamples};
}

// `startObserver` starts the process observer beside the filter (and says whether it runs) for a
// third stretch of steady connects; `stopObserver` ends it before the system calls are counted.
std::pair<Measured, Measured> measure(const Subjects& subjects, int steadyConnects,
                                      const std::function<bool()>& startObserver,
                                      const std::function<void()>& stopObserver) {
    Measured floor, filter;
    (void)subjects.floor->connects(warmUpConnects);
    (void)subjects.filter->connects(warmUpConnects);
    std::uint64_t floorCpu = 0, filterCpu = 0;
    const auto steady = inTurns(subjects, steadyConnects, turnConnects, [&](const Subject& subject, int count) {
        const std::uint64_t before = cpuNanoseconds(subject.pid());
        auto samples = subject.connects(count);
        (&subject == subjects.floor ? floorCpu : filterCpu) += cpuNanoseconds(subject.pid()) - before;
        return samples;
    });
    floor.steady = figuresOf(steady.first);
    filter.steady = figuresOf(steady.second);
    const auto perFlow = [](std::uint64_t nanoseconds, std::size_t flows) {
        return flows == 0 ? 0.0 : static_cast<double>(nanoseconds) / 1e3 / static_cast<double>(flows);
    };
    floor.cpuPerFlow = perFlow(floorCpu, steady.first.size());
    filter.cpuPerFlow = perFlow(filterCpu, steady.second.size());
    const auto connects = [](const Subject& subject, int count) { return subject.connects(count); };
    {
        const Spawner spawner(50);
        const auto withStarts = inTurns(subjects, steadyConnects / 2, turnConnects, connects);
        floor.steadyWithStarts = figuresOf(withStarts.first);
        filter.steadyWithStarts = figuresOf(withStarts.second);
    }
    const bool observing = startObserver();
    if (observing) {
        // Started while the observer runs, so that its graph holds them, and still does once it stops.
        subjects.floor->startHolder();
        subjects.filter->startHolder();
        // The floor has no observer of its own: it is the floor of the design either way.
        const Spawner spawner(50);
        const auto observed = inTurns(subjects, steadyConnects / 2, turnConnects, connects);
        floor.steadyWithObserver = figuresOf(observed.first);
        filter.steadyWithObserver = figuresOf(observed.second);
    }
    if (observing) {
        // A new program's bursts, with the observer running as it does on a user's machine, in turns.
        std::vector<double> floorBursts, filterBursts;
        for (int round = 0; round < burstRounds; ++round) {
            for (auto [subject, measured, samples] :
                 {std::tuple{subjects.floor, &floor, &floorBursts}, {subjects.filter, &filter, &filterBursts}}) {
                const Subject::Burst burst = subject->burst();
                if (burst.microseconds < 0) {
                    ++measured->burstsNotMade;
                    continue;
                }
                samples->push_back(burst.microseconds);
                measured->burstRefused += burst.refused;
                measured->burstTimedOut += burst.timedOut;
            }
        }
        floor.burst = figuresOf(floorBursts);
        filter.burst = figuresOf(filterBursts);
        stopObserver();
    }
    floor.systemCalls = subjects.floor->systemCallsPerConnect(tracedConnects);
    filter.systemCalls = subjects.filter->systemCallsPerConnect(tracedConnects);
    const auto newProcesses = [](const Subject& subject, int count) { return subject.newProcessConnects(count); };
    const auto fresh = inTurns(subjects, newProcessRounds, turnNewProcesses, newProcesses);
    floor.newProcess = figuresOf(fresh.first);
    filter.newProcess = figuresOf(fresh.second);
    const auto belowHeld = inTurns(subjects, newProcessRounds, turnNewProcesses,
                                   [](const Subject& subject, int count) { return subject.grandchildConnects(count); });
    floor.belowHeldProcess = figuresOf(belowHeld.first);
    filter.belowHeldProcess = figuresOf(belowHeld.second);
    {
        const bench::SleepingChildren sleepers(sleeperCount);
        const auto crowded = inTurns(subjects, newProcessRounds, turnNewProcesses, newProcesses);
        floor.newProcessCrowded = figuresOf(crowded.first);
        filter.newProcessCrowded = figuresOf(crowded.second);
    }
    return {floor, filter};
}

// The stored rules: `count` of the usual mix and, last, the rules that allow the benchmark's
// connects (so every one is decided by a stored rule, after the others were looked at): to its
// listener's port from any process, to the burst port only from this program.
std::vector<Rule> storedRules(int count) {
    std::vector<Rule> rules = StoredRuleMix::rules(count);
    rules.push_back(
        RuleBuilder(Text("Allow the benchmark's listener"))
            .destination({RuleDestination::hostnameExact(Text(remoteAddress)), RuleDestination::portExact(remotePort)})
            .action(RuleAction::allow)
            .priority(100));
    rules.push_back(
        RuleBuilder(Text("Allow the benchmark's bursts"))
            .subject({RuleSubject::exactExecutable(Text(std::filesystem::read_symlink("/proc/self/exe")))})
            .destination({RuleDestination::hostnameExact(Text(remoteAddress)), RuleDestination::portExact(burstPort)})
            .action(RuleAction::allow)
            .priority(100));
    return rules;
}

int countProcesses() {
    int count = 0;
    DIR* proc = ::opendir("/proc");
    while (const dirent* entry = proc ? ::readdir(proc) : nullptr) {
        if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9') ++count;
    }
    if (proc != nullptr) ::closedir(proc);
    return count;
}

// 100,000 rules of the mix make a 72 MB pretty-printed document, over the 64 MiB that every reader
// of the container takes; written compactly (about 30 MB) the filter reads them, which is what this
// measures.
void writeCompactly(const std::filesystem::path& path, const RuleSnapshotEnvelope& envelope) {
    const std::filesystem::path temporary = path.parent_path() / ".RuleSnapshot.json.bench";
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << encodeJsonCompact(envelope);
    }
    std::filesystem::permissions(temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::rename(temporary, path);
}

double ratio(double ours, double floor) { return floor > 0 ? ours / floor : 0; }

int benchmark(int steadyConnects) {
    if (::geteuid() != 0) {
        std::fprintf(stderr, "skipped: needs root\n");
        return 0;
    }
    const std::string loadBefore = bench::loadAverage();
    platform::TemporaryDirectory directory{"filter-cost-bench"};
    const std::filesystem::path home = directory.path() / "home";
    const std::filesystem::path container = home / "Library" / "Group Containers" / "group.com.tovrel.CorvaGate.shared";
    std::filesystem::create_directories(container);
    const RuleSnapshotStore store(container / "RuleSnapshot.json");
    auto generatedAt =
        std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::hours(1);
    store.save(RuleSnapshotEnvelope{generatedAt, storedRules(10000)});

    Subject floor({"floor", {CORVAGATE_FLOOR_PROGRAM, std::to_string(floorQueue)}, "", "accepting queue", true},
                  directory.path());
    Subject filter({"filter",
                    {CORVAGATE_FILTER_PROGRAM},
                    R"({"enabled": true, "vendorConfiguration": {"unknownTrafficMode": "blocking", )"
                    R"("shadowPromptDropEnabled": false, "consoleUserHomeDirectoryPath": ")" +
                        home.string() + R"("}})",
                    "Filtering new flows through netfilter queue",
                    false},
                   directory.path());
    for (Subject* subject : {&floor, &filter}) {
        if (const auto failure = subject->start()) {
            std::fprintf(stderr, "skipped: %s\n", failure->c_str());
            return 0;
        }
    }
    const int processes = countProcesses();
    std::string observerState = "not measured";
    const auto [floorFigures, filterFigures] = measure(
        Subjects{&floor, &filter}, steadyConnects,
        [&] {
            const auto failure = filter.startObserver();
            observerState = failure ? "did not start: " + *failure : "ran";
            return !failure;
        },
        [&] { filter.stopObserver(); });
    const int filterFailedWhileMeasured = filter.failedConnects();

    // The first flow after the rules were replaced, in the running program.
    std::vector<double> replaced10k, replaced100k;
    long resident100k = 0;
    for (const int count : {10000, 100000}) {
        std::vector<Rule> rules = storedRules(count);
        for (int round = 0; round <= replaceRounds; ++round) {
            rules.insert(rules.begin(), StoredRuleMix::rules(1).front());
            generatedAt += std::chrono::seconds(1);
            if (count == 10000) {
                store.save(RuleSnapshotEnvelope{generatedAt, rules});
            } else {
                writeCompactly(container / "RuleSnapshot.json", RuleSnapshotEnvelope{generatedAt, rules});
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(150));  // past the recheck interval
            const auto first = filter.connects(1);
            // The first round of a size also takes the new size's first allocations: not counted.
            if (round > 0 && !first.empty()) (count == 10000 ? replaced10k : replaced100k).push_back(first[0]);
            (void)filter.connects(20);
        }
        if (count == 100000) resident100k = residentKiB(filter.pid());
    }
    const Figures first10k = figuresOf(replaced10k), first100k = figuresOf(replaced100k);

    // Back at 10,000 rules, as for the other steady connects.
    generatedAt += std::chrono::seconds(1);
    store.save(RuleSnapshotEnvelope{generatedAt, storedRules(10000)});
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    (void)floor.connects(warmUpConnects);
    (void)filter.connects(warmUpConnects);
    const int filterFailedBeforeTrees = filter.failedConnects();
    const int floorFailedBeforeTrees = floor.failedConnects();
    std::pair<std::vector<double>, std::vector<double>> withTrees;
    {
        const HostileTrees floorTrees(floor.pid()), filterTrees(filter.pid());
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the first trees are under way
        withTrees = inTurns(Subjects{&floor, &filter}, steadyConnects / 2, turnConnects,
                            [](const Subject& subject, int count) { return subject.connects(count); });
    }
    const Figures floorWithTrees = figuresOf(withTrees.first), filterWithTrees = figuresOf(withTrees.second);
    const long residentAfterTrees = residentKiB(filter.pid());
    // What the trees left the filter to do is done before the chain starts.
    (void)secondsUntilQuiet(filter.pid());
    runChain(filter.pid());
    const double quietAfterChain = secondsUntilQuiet(filter.pid());
    const long residentAfterChain = residentKiB(filter.pid());

    // Steady connects beside another user's holders and the inbound connections to them, in turns
    // as long as the stretch limit allows.
    (void)floor.connects(warmUpConnects);
    (void)filter.connects(warmUpConnects);
    const int filterFailedBeforeHolders = filter.failedConnects();
    const int floorFailedBeforeHolders = floor.failedConnects();
    std::pair<std::vector<double>, std::vector<double>> withHolders;
    bool holdersHeld = false;
    int holderConnects = 0;
    {
        const HostileHolders holders(filter.pid(), filter.peerPid());
        holdersHeld = holders.held();
        std::this_thread::sleep_for(std::chrono::seconds(1));  // the first inbound flows are under way
        const auto until = std::chrono::steady_clock::now() + holdersStretchLimit;
        for (int done = 0; holdersHeld && done < steadyConnects / 2 && std::chrono::steady_clock::now() < until;
             done += turnConnects) {
            const auto turn = inTurns(Subjects{&floor, &filter}, turnConnects, turnConnects,
                                      [](const Subject& subject, int count) { return subject.connects(count); });
            withHolders.first.insert(withHolders.first.end(), turn.first.begin(), turn.first.end());
            withHolders.second.insert(withHolders.second.end(), turn.second.begin(), turn.second.end());
        }
        holderConnects = holders.connectsMade();
    }
    const Figures floorWithHolders = figuresOf(withHolders.first), filterWithHolders = figuresOf(withHolders.second);
    const long residentAfterHolders = residentKiB(filter.pid());
    const long filterPeak = statusKiB(filter.pid(), "VmHWM");

    const auto row = [](const char* what, double ours, double floorValue, const char* unit) {
        std::printf("| %s | %.1f %s | %.1f %s | %.1f× |\n", what, ours, unit, floorValue, unit,
                    ratio(ours, floorValue));
    };
    std::printf(
        "Network filter program against a single-threaded accept-all queue program (%d steady connects, %d "
        "processes on the machine)\n\n",
        steadyConnects, processes);
    std::printf("| per connect | filter | floor | filter / floor |\n|---|---|---|---|\n");
    row("steady, 1 connector, median", filterFigures.steady.median, floorFigures.steady.median, "µs");
    row("steady, 1 connector, p99", filterFigures.steady.p99, floorFigures.steady.p99, "µs");
    row("steady while 50 programs/s start, median", filterFigures.steadyWithStarts.median,
        floorFigures.steadyWithStarts.median, "µs");
    row("steady while 50 programs/s start, p99", filterFigures.steadyWithStarts.p99, floorFigures.steadyWithStarts.p99,
        "µs");
    row("steady while 50 programs/s start, observer running, median", filterFigures.steadyWithObserver.median,
        floorFigures.steadyWithObserver.median, "µs");
    row("steady while 50 programs/s start, observer running, p99", filterFigures.steadyWithObserver.p99,
        floorFigures.steadyWithObserver.p99, "µs");
    row("program CPU per flow", filterFigures.cpuPerFlow, floorFigures.cpuPerFlow, "µs");
    row("system calls per flow", filterFigures.systemCalls, floorFigures.systemCalls, "");
    row("first connect of a new process, median", filterFigures.newProcess.median, floorFigures.newProcess.median,
        "µs");
    row("first connect two levels below a process the graph holds, median", filterFigures.belowHeldProcess.median,
        floorFigures.belowHeldProcess.median, "µs");
    row("first connect of a new process, +2,000 sleeping, median", filterFigures.newProcessCrowded.median,
        floorFigures.newProcessCrowded.median, "µs");
    row("first connect of a new process, +2,000 sleeping, p99", filterFigures.newProcessCrowded.p99,
        floorFigures.newProcessCrowded.p99, "µs");
    row("a new process's burst of 64 connects with the observer running, until the last, median",
        filterFigures.burst.median / 1e3, floorFigures.burst.median / 1e3, "ms");
    row("a new process's burst of 64 connects with the observer running, until the last, max",
        filterFigures.burst.max / 1e3, floorFigures.burst.max / 1e3, "ms");
    std::printf(
        "| those bursts' connects refused (decided without their program) / timed out, of %d | %d / %d | %d / "
        "%d | |\n",
        burstRounds * burstFlows, filterFigures.burstRefused, filterFigures.burstTimedOut, floorFigures.burstRefused,
        floorFigures.burstTimedOut);
    std::printf("| first flow after RuleSnapshot.json replaced, 10k rules, median / max | %.1f / %.1f ms | — | |\n",
                first10k.median / 1e3, first10k.max / 1e3);
    std::printf("| first flow after RuleSnapshot.json replaced, 100k rules, median / max | %.1f / %.1f ms | — | |\n",
                first100k.median / 1e3, first100k.max / 1e3);
    std::printf("| filter RSS at 100k rules | %.1f MB | %.1f MB | %.1f× |\n", static_cast<double>(resident100k) / 1024,
                static_cast<double>(residentKiB(floor.pid())) / 1024,
                ratio(static_cast<double>(resident100k), static_cast<double>(residentKiB(floor.pid()))));
    row("steady while uid 65534 starts 32-deep trees of 100,000-argument processes, median", filterWithTrees.median,
        floorWithTrees.median, "µs");
    row("steady while uid 65534 starts 32-deep trees of 100,000-argument processes, p99", filterWithTrees.p99,
        floorWithTrees.p99, "µs");
    std::printf("| filter RSS after the trees (10k rules) | %.1f MB | %.1f MB | |\n",
                static_cast<double>(residentAfterTrees) / 1024, static_cast<double>(residentKiB(floor.pid())) / 1024);
    std::printf(
        "| filter RSS after uid 65534's 256 flows of a 32-deep chain of 32,768-argument processes (10k rules) | "
        "%.1f MB | %.1f MB | |\n",
        static_cast<double>(residentAfterChain) / 1024, static_cast<double>(residentKiB(floor.pid())) / 1024);
    std::printf("| filter busy after those flows (until below %.0f %% of a CPU) | %.1f s | — | |\n",
                quietCpuShare * 100, quietAfterChain);
    row("steady while uid 65534 holds 2,000 processes with 1,000 sockets each and is connected to, median",
        filterWithHolders.median, floorWithHolders.median, "µs");
    row("steady while uid 65534 holds 2,000 processes with 1,000 sockets each and is connected to, p99",
        filterWithHolders.p99, floorWithHolders.p99, "µs");
    std::printf("| filter RSS after those holders (10k rules) | %.1f MB | %.1f MB | |\n",
                static_cast<double>(residentAfterHolders) / 1024, static_cast<double>(residentKiB(floor.pid())) / 1024);
    std::printf("| filter peak RSS over the run | %.1f MB | %.1f MB | |\n", static_cast<double>(filterPeak) / 1024,
                static_cast<double>(statusKiB(floor.pid(), "VmHWM")) / 1024);
    std::printf(
        "\nfailed connects: filter %d (%d of them after the rules were replaced, %d while the trees started), "
        "floor %d (%d while the trees started)\n",
        filter.failedConnects(), filterFailedBeforeTrees - filterFailedWhileMeasured,
        filter.failedConnects() - filterFailedBeforeTrees, floor.failedConnects(),
        floor.failedConnects() - floorFailedBeforeTrees);
    // The figures are of the connects that completed: a failed one is counted above, in no figure.
    std::printf("beside the trees: %zu filter and %zu floor connects measured\n", withTrees.second.size(),
                withTrees.first.size());
    std::printf(
        "beside the holders (%s): %zu filter and %zu floor connects measured, %d inbound connections made to the "
        "holders, failed connects: filter %d, floor %d\n",
        holdersHeld ? "held" : "did not start", withHolders.second.size(), withHolders.first.size(), holderConnects,
        filter.failedConnects() - filterFailedBeforeHolders, floor.failedConnects() - floorFailedBeforeHolders);
    std::printf("the observer beside the filter: %s\n", observerState.c_str());
    std::printf("load average before: %s, after: %s\n", loadBefore.c_str(), bench::loadAverage().c_str());
    return 0;
}

}  // namespace
}  // namespace corvagate

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], corvagate::treeMode) == 0) return corvagate::runTree(corvagate::treeFlows);
    if (argc > 1 && std::strcmp(argv[1], corvagate::chainMode) == 0) return corvagate::runTree(corvagate::chainFlows);
    if (argc > 1 && std::strcmp(argv[1], corvagate::holdersMode) == 0) return corvagate::runHolders();
    const int steady = argc > 1 ? std::atoi(argv[1]) : corvagate::defaultSteadyConnects;
    return corvagate::benchmark(steady > 0 ? steady : corvagate::defaultSteadyConnects);
}

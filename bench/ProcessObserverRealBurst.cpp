// The process observer against real process starts, as root: the kernel's process events, /proc,
// and the snapshot written to a temporary container and a temporary root-only directory. Beside
// the observer, in the same run, a floor: a plain reader of the kernel's process-event connector
// that only counts the events (the least any observer built on it can spend), on its own thread.
//
// Three runs, each with a fresh observer and floor:
//   - 5,000 sequential fork+exec+exit of /bin/true;
//   - 20,000 spread over 8 parallel spawners;
//   - churn: 2,000 sleeping processes alive, then /bin/true started 50 times a second for 10 s.
// Measured per run: the rates, the CPU time per event of the observer and of the floor and their
// ratio, and the same with the time the kernel spends in the observer's kernel program (it runs in
// the processes that fork, exec and exit; from the kernel's run-time statistics), the delay from
// the last start until the snapshot shows its exit, the spawned processes whose fork, exec or exit
// is missing from the log lines (and the loss reports, if any), peak RSS, and the snapshot's size.
// For the churn also how often each copy of the snapshot was replaced, the bytes that makes a
// second, and the observer's share of a core.
//
//   sudo build/bench/bin/corvagate_process_observer_real_burst
//
// It stops by itself (at most 60 s of waiting per run) and removes what it wrote.

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <bpf/bpf.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "BenchFigures.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/ConsoleUser.hpp"
#include "platform/base/FileSystem.hpp"
#include "platform/base/GroupContainer.hpp"
#include "platform/base/ProcessInformation.hpp"
#include "platform/base/UuidSource.hpp"
#include "platform/process/EndpointSecurity.hpp"
#include "process-observer-extension/CorvaGateProcessObserverService.hpp"
#include "testing/FakeConsoleUser.hpp"
#include "testing/FakeGroupContainer.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/TemporaryDirectory.hpp"

extern char** environ;

namespace corvagate {
namespace {

using Clock = std::chrono::steady_clock;

// Keeps every line; the bench reads them after the run, and counts the event lines as they come.
class KeepingLogSink final : public platform::LogSink {
public:
    void write(platform::LogLevel, std::string_view, std::string_view, std::string_view message) override {
        if (message.starts_with("Observed ")) events_.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard guard(mutex_);
        lines_.emplace_back(message);
    }
    std::vector<std::string> lines() {
        std::lock_guard guard(mutex_);
        return lines_;
    }
    std::size_t events() const { return events_.load(std::memory_order_relaxed); }

private:
    std::atomic<std::size_t> events_{0};
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

std::string contentsOf(const std::filesystem::path& path) {
    std::ifstream stream(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(stream), {});
}

std::size_t peakResidentKilobytes() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
    return 0;
}

double secondsOf(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

double threadCpuSeconds() { return secondsOf(CLOCK_THREAD_CPUTIME_ID); }
double processCpuSeconds() { return secondsOf(CLOCK_PROCESS_CPUTIME_ID); }

// The CPU time each thread of this process has run so far, in seconds, by thread id.
std::map<pid_t, double> threadRuntimes() {
    std::map<pid_t, double> runtimes;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream schedstat(entry.path() / "schedstat");
        std::uint64_t nanoseconds = 0;
        if (schedstat >> nanoseconds)
            runtimes[static_cast<pid_t>(std::stol(entry.path().filename().string()))] =
                static_cast<double>(nanoseconds) / 1e9;
    }
    return runtimes;
}

// The floor: the connector read as plainly as it can be, one blocking receive per datagram, and
// each process fork, exec and exit counted (thread events are left out, as the observer does).
class ConnectorFloor {
public:
    ConnectorFloor() {
        socket_ = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
        if (socket_ < 0) throw std::runtime_error("no connector socket");
        const int bufferSize = 8 * 1024 * 1024;  // as large as the observer's
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVBUFFORCE, &bufferSize, sizeof bufferSize);
        const timeval wait{0, 50'000};  // to see the stop flag
        ::setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        sockaddr_nl address{};
        address.nl_family = AF_NETLINK;
        address.nl_groups = CN_IDX_PROC;
        if (::bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind the connector socket");
        control(PROC_CN_MCAST_LISTEN);
        thread_ = std::thread([this] { receive(); });
        ::pthread_getcpuclockid(thread_.native_handle(), &cpuClock_);
    }
    ~ConnectorFloor() {
        stopping_ = true;
        thread_.join();
        control(PROC_CN_MCAST_IGNORE);
        ::close(socket_);
    }

    struct Sample {
        std::size_t events = 0;
        double cpuSeconds = 0;
    };
    Sample sample() const { return {events_.load(), secondsOf(cpuClock_)}; }
    std::size_t overflows() const { return overflows_.load(); }
    pid_t threadID() const { return tid_.load(); }

private:
    void control(proc_cn_mcast_op operation) {
        constexpr std::size_t payloadLength = sizeof(cn_msg) + sizeof(proc_cn_mcast_op);
        alignas(NLMSG_ALIGNTO) unsigned char request[NLMSG_SPACE(payloadLength)]{};
        nlmsghdr header{};
        header.nlmsg_len = NLMSG_LENGTH(payloadLength);
        header.nlmsg_type = NLMSG_DONE;
        cn_msg message{};
        message.id = {CN_IDX_PROC, CN_VAL_PROC};
        message.len = sizeof operation;
        std::memcpy(request, &header, sizeof header);
        std::memcpy(request + NLMSG_HDRLEN, &message, sizeof message);
        std::memcpy(request + NLMSG_HDRLEN + sizeof message, &operation, sizeof operation);
        [[maybe_unused]] const auto sent = ::send(socket_, request, header.nlmsg_len, 0);
    }

    void receive() {
        tid_ = ::gettid();
        alignas(8) char buffer[4096];
        while (!stopping_.load(std::memory_order_relaxed)) {
            const ssize_t length = ::recv(socket_, buffer, sizeof buffer, 0);
            if (length < 0) {
                if (errno == ENOBUFS) overflows_.fetch_add(1);
                continue;
            }
            if (static_cast<std::size_t>(length) < NLMSG_HDRLEN + sizeof(cn_msg) + sizeof(proc_event)) continue;
            proc_event event;
            std::memcpy(&event, buffer + NLMSG_HDRLEN + sizeof(cn_msg), sizeof event);
            bool counted = false;
            switch (event.what) {
                case proc_event::PROC_EVENT_FORK:
                    counted = event.event_data.fork.child_pid == event.event_data.fork.child_tgid;
                    break;
                case proc_event::PROC_EVENT_EXEC:
                    counted = true;
                    break;
                case proc_event::PROC_EVENT_EXIT:
                    counted = event.event_data.exit.process_pid == event.event_data.exit.process_tgid;
                    break;
                default:
                    break;
            }
            if (counted) events_.fetch_add(1, std::memory_order_relaxed);
        }
    }

    int socket_ = -1;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> events_{0};
    std::atomic<std::size_t> overflows_{0};
    std::atomic<pid_t> tid_{0};
    clockid_t cpuClock_{};
    std::thread thread_;
};

// Counts the replacements of one file in a directory by the hidden temporaries made for them
// (".<name>..."), whose names differ, so that the kernel does not merge their events.
class ReplacementCounter {
public:
    ReplacementCounter(const std::filesystem::path& directory, const std::string& name) : prefix_("." + name) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ::inotify_add_watch(fd_, directory.c_str(), IN_CREATE);
    }
    ~ReplacementCounter() { ::close(fd_); }
    // Reads what the kernel has queued; read often enough, its queue never overflows.
    void drain() {
        std::size_t& count = count_;
        alignas(inotify_event) char buffer[16384];
        while (true) {
            const ssize_t length = ::read(fd_, buffer, sizeof buffer);
            if (length <= 0) break;
            for (ssize_t offset = 0; offset < length;) {
                inotify_event event;
                std::memcpy(&event, buffer + offset, sizeof event);
                if ((event.mask & IN_Q_OVERFLOW) != 0) overflowed_ = true;
                if (event.len > 0 && std::string_view(buffer + offset + sizeof event).starts_with(prefix_)) ++count;
                offset += static_cast<ssize_t>(sizeof event + event.len);
            }
        }
    }
    std::size_t count() {
        drain();
        return count_;
    }
    bool overflowed() const { return overflowed_; }

private:
    int fd_ = -1;
    std::string prefix_;
    std::size_t count_ = 0;
    bool overflowed_ = false;
};

pid_t spawn(const char* path, std::vector<std::string> arguments) {
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    if (::posix_spawn(&child, path, nullptr, nullptr, argv.data(), environ) != 0) return 0;
    return child;
}

struct Spawner {
    std::vector<pid_t> pids;
    Clock::time_point lastEnded;
    double cpuSeconds = 0;  // the spawning thread's own
};

// Spawns /bin/true `count` times, one after the other; with a period, one start per period.
Spawner spawnTrue(int count, std::chrono::microseconds period = {}) {
    const double cpuAtStart = threadCpuSeconds();
    Spawner spawner;
    spawner.pids.reserve(static_cast<std::size_t>(count));
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
        if (period.count() > 0) std::this_thread::sleep_until(start + i * period);
        const pid_t child = spawn("/bin/true", {"/bin/true"});
        if (child == 0) continue;
        int status = 0;
        ::waitpid(child, &status, 0);
        spawner.pids.push_back(child);
    }
    spawner.lastEnded = Clock::now();
    spawner.cpuSeconds = threadCpuSeconds() - cpuAtStart;
    return spawner;
}

// The time the kernel spent so far in the observer's kernel program (KernelProcessEvents.bpf.c),
// from its run-time statistics (on while this benchmark runs; another observer running on the
// machine would be counted too). It runs in the processes that fork, exec and exit, so no thread
// of this process shows it. It runs for every thread too (and leaves threads out at once), so it
// runs more often than there are process events.
struct KernelProgramTime {
    double seconds = 0;
    std::uint64_t runs = 0;
};

KernelProgramTime kernelProgramTime() {
    std::uint64_t nanoseconds = 0;
    std::uint64_t runs = 0;
    __u32 id = 0;
    while (bpf_prog_get_next_id(id, &id) == 0) {
        const int program = bpf_prog_get_fd_by_id(id);
        if (program < 0) continue;
        bpf_prog_info info{};
        __u32 length = sizeof info;
        if (bpf_obj_get_info_by_fd(program, &info, &length) == 0) {
            const std::string_view name(info.name);
            if (name == "onFork" || name == "onExec" || name == "onExit") {
                nanoseconds += info.run_time_ns;
                runs += info.run_cnt;
            }
        }
        ::close(program);
    }
    return {static_cast<double>(nanoseconds) / 1e9, runs};
}

struct CpuShare {
    std::size_t events = 0;
    double cpuSeconds = 0;
    double perEventMicroseconds() const { return events == 0 ? 0 : cpuSeconds / static_cast<double>(events) * 1e6; }
};

struct RunResult {
    std::string load;
    std::size_t processes = 0;
    double burstSeconds = 0;
    double caughtUpAfterSeconds = -1;  // from the last start's end; negative: not within the wait
    CpuShare observer;
    double kernelProgramSeconds = 0;  // not in `observer`
    std::uint64_t kernelProgramRuns = 0;
    // The observer's threads in the order they were made (thread ids rise): its work queue, then the
    // event source's receiving thread (and its delivering thread, when it has one).
    std::vector<double> observerThreadSeconds;
    CpuShare floor;
    std::size_t floorOverflows = 0;
    std::size_t machineEvents = 0;
    std::size_t missingEvents = 0;
    std::size_t processesWithMissingEvents = 0;
    std::size_t lossReports = 0;
    std::size_t procMissReports = 0;
    std::size_t procMissEvents = 0;
    std::size_t snapshotBytes = 0;
    std::size_t snapshotNodes = 0;
    // Churn only.
    double windowSeconds = 0;
    std::size_t rootReplacements = 0;
    std::size_t containerReplacements = 0;
    bool replacementsOverflowed = false;
};

// What a run does between the observer's start and its end: the processes it spawned, in the
// order of their ends, and the time its measured part ended.
struct Workload {
    int spawners = 1;
    int perSpawner = 0;
    int sleepers = 0;
    std::chrono::microseconds period{};
};

RunResult run(const Workload& workload) {
    platform::TemporaryDirectory home("observer-real-burst");
    const auto rootDirectory = home.path() / "run" / "corvagate";
    std::filesystem::create_directories(rootDirectory.parent_path());
    platform::FakeProcessInformation processInformation({}, {}, ::getpid(), home.path().string());
    platform::FakeGroupContainer groupContainer;
    platform::FakeConsoleUser consoleUser;
    auto sink = std::make_shared<KeepingLogSink>();
    platform::LinuxEndpointSecurity::Options options;
    options.deliverOnReceivingThread = true;  // as the program runs it
    options.leavesArgumentReadsToHandler = true;
    options.diagnostics = [sink](platform::LogLevel level, std::string_view message) {
        sink->write(level, "", "", message);
    };
    platform::LinuxEndpointSecurity endpointSecurity(options);
    CorvaGateProcessObserverService::Environment environment;
    environment.processInformation = &processInformation;
    environment.containerFileManager = {&platform::LinuxFileSystem::shared(), &processInformation, &groupContainer,
                                        &consoleUser};
    environment.clock = &platform::SystemClock::shared();
    environment.uuidSource = &platform::RandomUuidSource::shared();
    environment.logSink = sink;
    environment.rootSnapshotDirectory = rootDirectory;
    ConnectorFloor floor;
    auto observer = std::make_unique<CorvaGateProcessObserverService>(endpointSecurity, environment);
    observer->start();
    const auto snapshotPath = rootDirectory / RootOwnedSnapshotCopy::fileName;
    const auto containerPath = *observer->snapshotURL();
    const auto waitFor = [&](const std::string& text) -> double {
        const auto from = Clock::now();
        while (Clock::now() - from < std::chrono::seconds(60)) {
            if (contentsOf(snapshotPath).find(text) != std::string::npos)
                return std::chrono::duration<double>(Clock::now() - from).count();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return -1;
    };

    // The sleepers start before the measured part, and the observer catches up with them first.
    std::vector<pid_t> sleepers;
    for (int i = 0; i < workload.sleepers; ++i)
        if (const pid_t pid = spawn("/bin/sleep", {"/bin/sleep", "600"}); pid != 0) sleepers.push_back(pid);
    if (!sleepers.empty()) waitFor("(pid " + std::to_string(sleepers.back()) + ").");

    RunResult result;
    result.load = bench::loadAverage(1);
    ReplacementCounter rootWrites(rootDirectory, RootOwnedSnapshotCopy::fileName);
    ReplacementCounter containerWrites(containerPath.parent_path(), containerPath.filename().string());
    const auto runtimesAtStart = threadRuntimes();
    const auto floorAtStart = floor.sample();
    const std::size_t observerEventsAtStart = sink->events();
    const double cpuAtStart = processCpuSeconds();
    const auto kernelProgramAtStart = kernelProgramTime();
    const double mainCpuAtStart = threadCpuSeconds();
    const auto burstStart = Clock::now();
    std::vector<Spawner> spawned(static_cast<std::size_t>(workload.spawners));
    std::vector<std::thread> threads;
    std::atomic<int> running{workload.spawners};
    for (int s = 0; s < workload.spawners; ++s)
        threads.emplace_back([&spawned, &workload, &running, s] {
            spawned[static_cast<std::size_t>(s)] = spawnTrue(workload.perSpawner, workload.period);
            --running;
        });
    while (running > 0) {
        rootWrites.drain();
        containerWrites.drain();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    for (auto& thread : threads) thread.join();
    const auto burstEnd = Clock::now();

    // The last process: the last one of the spawner that finished last. Its exit is the last of
    // the run's events, so the recent events of the snapshot hold it once the observer caught up.
    const auto last = std::max_element(spawned.begin(), spawned.end(),
                                       [](const Spawner& a, const Spawner& b) { return a.lastEnded < b.lastEnded; });
    result.caughtUpAfterSeconds = waitFor("(pid " + std::to_string(last->pids.back()) + ") with status 0.");
    const auto windowEnd = Clock::now();
    const auto floorAtEnd = floor.sample();
    // The threads that ran before and still run, other than this one and the floor's, are the
    // observer's (the spawners have ended).
    for (const auto& [tid, seconds] : threadRuntimes()) {
        const auto before = runtimesAtStart.find(tid);
        if (tid == ::gettid() || tid == floor.threadID() || before == runtimesAtStart.end()) continue;
        result.observerThreadSeconds.push_back(seconds - before->second);
    }

    const std::string finalText = contentsOf(snapshotPath);
    double spawnerCpuSeconds = 0;
    for (const auto& spawner : spawned) spawnerCpuSeconds += spawner.cpuSeconds;
    result.floor = {floorAtEnd.events - floorAtStart.events, floorAtEnd.cpuSeconds - floorAtStart.cpuSeconds};
    const auto kernelProgramAtEnd = kernelProgramTime();
    result.kernelProgramSeconds = kernelProgramAtEnd.seconds - kernelProgramAtStart.seconds;
    result.kernelProgramRuns = kernelProgramAtEnd.runs - kernelProgramAtStart.runs;
    // Up to here the process ran the observer, the floor, the spawners and this thread's polling.
    result.observer = {sink->events() - observerEventsAtStart, processCpuSeconds() - cpuAtStart - spawnerCpuSeconds -
                                                                   (threadCpuSeconds() - mainCpuAtStart) -
                                                                   result.floor.cpuSeconds};
    result.floorOverflows = floor.overflows();
    result.windowSeconds = std::chrono::duration<double>(windowEnd - burstStart).count();
    result.rootReplacements = rootWrites.count();
    result.containerReplacements = containerWrites.count();
    result.replacementsOverflowed = rootWrites.overflowed() || containerWrites.overflowed();
    observer.reset();
    for (const pid_t pid : sleepers) {
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }

    result.burstSeconds = std::chrono::duration<double>(burstEnd - burstStart).count();
    // Every spawned pid must have its fork, exec and exit in the log lines.
    std::unordered_map<std::string, int> seen;  // "(pid N)" -> bits
    for (const auto& line : sink->lines()) {
        int bit = 0;
        if (line.starts_with("Observed fork for "))
            bit = 1;
        else if (line.starts_with("Observed exec for "))
            bit = 2;
        else if (line.starts_with("Observed exit for "))
            bit = 4;
        else if (line.find("dropped") != std::string::npos || line.find("Dropped") != std::string::npos)
            ++result.lossReports;
        else if (line.find("had left /proc") != std::string::npos) {
            ++result.procMissReports;
            result.procMissEvents += std::stoul(line);
        }
        if (bit == 0) continue;
        ++result.machineEvents;
        const auto open = line.rfind("(pid ");
        const auto close = line.find(')', open);
        if (open == std::string::npos || close == std::string::npos) continue;
        seen[line.substr(open, close - open + 1)] |= bit;
    }
    for (const auto& spawner : spawned) {
        for (const pid_t pid : spawner.pids) {
            ++result.processes;
            const int bits = seen["(pid " + std::to_string(pid) + ")"];
            const int missing = ((bits & 1) == 0) + ((bits & 2) == 0) + ((bits & 4) == 0);
            result.missingEvents += static_cast<std::size_t>(missing);
            if (missing > 0) ++result.processesWithMissingEvents;
        }
    }
    result.snapshotBytes = finalText.size();
    const auto document = decodeJson<ProcessGraphSnapshotEnvelope>(finalText);
    result.snapshotNodes = document.graph.nodes.size();
    return result;
}

void report(const char* name, const RunResult& r) {
    const double ownEvents = static_cast<double>(r.processes) * 3;
    std::printf("%s (load %s)\n", name, r.load.c_str());
    std::printf("  processes spawned                 %zu in %.2f s (offered %.0f events/s)\n", r.processes,
                r.burstSeconds, ownEvents / r.burstSeconds);
    if (r.caughtUpAfterSeconds < 0)
        std::printf("  snapshot shows the last process   NOT within 60 s\n");
    else
        std::printf("  snapshot shows the last process   %.3f s after its end\n", r.caughtUpAfterSeconds);
    std::printf("  events (whole machine)            observer %zu, floor %zu%s\n", r.observer.events, r.floor.events,
                r.floorOverflows > 0 ? " (the floor's buffer overflowed)" : "");
    std::printf("  CPU per event                     observer %.1f us, floor %.1f us: %.2fx the floor\n",
                r.observer.perEventMicroseconds(), r.floor.perEventMicroseconds(),
                r.observer.perEventMicroseconds() / r.floor.perEventMicroseconds());
    std::printf("  CPU, share of one core            observer %.1f %%, floor %.1f %% (over %.2f s)\n",
                100 * r.observer.cpuSeconds / r.windowSeconds, 100 * r.floor.cpuSeconds / r.windowSeconds,
                r.windowSeconds);
    std::printf("  the observer's threads, per event ");
    const char* names[] = {"work queue", "receiving", "delivering"};
    for (std::size_t i = 0; i < r.observerThreadSeconds.size(); ++i)
        std::printf("%s%s %.1f us", i == 0 ? "" : ", ", i < 3 ? names[i] : "other",
                    r.observerThreadSeconds[i] / static_cast<double>(r.observer.events) * 1e6);
    std::printf("\n");
    // The connector's own sending in the kernel is not counted for the floor either.
    const CpuShare withProgram{r.observer.events, r.observer.cpuSeconds + r.kernelProgramSeconds};
    std::printf(
        "  with the kernel program           observer %.1f us: %.2fx the floor (%.1f runs of it per event, "
        "%.1f us each)\n",
        withProgram.perEventMicroseconds(), withProgram.perEventMicroseconds() / r.floor.perEventMicroseconds(),
        static_cast<double>(r.kernelProgramRuns) / static_cast<double>(r.observer.events),
        r.kernelProgramRuns == 0 ? 0.0 : r.kernelProgramSeconds / static_cast<double>(r.kernelProgramRuns) * 1e6);
    if (r.rootReplacements + r.containerReplacements > 0) {
        std::printf(
            "  snapshot replaced                 root copy %zu, container %zu times%s: %.1f a second, %.1f MB/s\n",
            r.rootReplacements, r.containerReplacements, r.replacementsOverflowed ? " (at least)" : "",
            static_cast<double>(r.rootReplacements) / r.windowSeconds,
            static_cast<double>(r.rootReplacements + r.containerReplacements) * static_cast<double>(r.snapshotBytes) /
                r.windowSeconds / 1e6);
    }
    std::printf("  events missing from the log lines %zu (in %zu processes), loss reports %zu\n", r.missingEvents,
                r.processesWithMissingEvents, r.lossReports);
    std::printf("  events without /proc details      %zu, reported in %zu log lines\n", r.procMissEvents,
                r.procMissReports);
    std::printf("  snapshot                          %zu bytes, %zu nodes\n", r.snapshotBytes, r.snapshotNodes);
    std::printf("  peak RSS so far                   %.1f MB\n", static_cast<double>(peakResidentKilobytes()) / 1024.0);
}

}  // namespace
}  // namespace corvagate

int main(int argc, char** argv) {
    using namespace corvagate;
    if (::geteuid() != 0) {
        std::fprintf(stderr, "The real burst needs root (the kernel's process events); nothing was run.\n");
        return 0;
    }
    // An argument picks one run: "sequential", "parallel" or "churn".
    const std::string only = argc > 1 ? argv[1] : "";
    // Counts the time of every BPF program for as long as this descriptor is open.
    const int statistics = bpf_enable_stats(BPF_STATS_RUN_TIME);
    if (statistics < 0)
        std::printf("the kernel's BPF run-time statistics are off: the kernel program is not counted\n");
    std::printf("peak RSS before the runs: %.1f MB\n", static_cast<double>(peakResidentKilobytes()) / 1024.0);
    if (only.empty() || only == "sequential") report("5,000 sequential /bin/true", run({1, 5000, 0, {}}));
    if (only.empty() || only == "parallel") report("20,000 /bin/true in 8 parallel spawners", run({8, 2500, 0, {}}));
    if (only.empty() || only == "churn")
        report("churn: 2,000 sleeping processes, /bin/true 50 times a second for 10 s",
               run({1, 500, 2000, std::chrono::milliseconds(20)}));
    return 0;
}

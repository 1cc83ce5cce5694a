#include "platform/system/ProcessLauncher.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>

#include "platform/base/FileSystem.hpp"
#include "platform/base/LogSink.hpp"

namespace corvagate::platform {

ProcessLaunchError::ProcessLaunchError(std::error_code code)
    : std::runtime_error(code.message()), code_(std::move(code)) {}

// One thread waits in epoll on the pidfds of the children not yet reaped and on an eventfd that
// says a child was added or the reaper stops.
struct PosixSpawnProcessLauncher::Reaper {
    FileDescriptor epoll;
    FileDescriptor wake;
    std::thread thread;
    std::atomic<bool> stopping{false};
    std::atomic<std::size_t> unreaped{0};
    std::once_flag started;

    Reaper() : epoll(::epoll_create1(EPOLL_CLOEXEC)), wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        if (epoll.valid() && wake.valid()) {
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = wake.get();
            ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, wake.get(), &event);
        }
    }

    ~Reaper() {
        if (!thread.joinable()) return;
        stopping = true;
        signalWake();
        thread.join();
    }

    void signalWake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wake.get(), &one, sizeof one);
    }

    // Takes the pidfd; the child is reaped once it ends.
    void watch(int pidfd) {
        std::call_once(started, [this] { thread = std::thread([this] { run(); }); });
        ++unreaped;
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = pidfd;
        if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, pidfd, &event) != 0) {
            // Without the epoll the child is waited for right here, which returns at once if it
            // already ended; otherwise it is left to the process's end.
            reap(pidfd);
        }
    }

    void reap(int pidfd) {
        siginfo_t info{};
        if (::waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) == 0 && info.si_pid == 0) {
            return;  // still running
        }
        ::epoll_ctl(epoll.get(), EPOLL_CTL_DEL, pidfd, nullptr);
        ::close(pidfd);
        --unreaped;
    }

    void run() {
        epoll_event events[16];
        while (!stopping) {
            const int count = ::epoll_wait(epoll.get(), events, 16, -1);
            if (count < 0) {
                if (errno == EINTR) continue;
                log(LogLevel::error, "com.tovrel.CorvaGate", "app",
                    "The child process reaper stopped: " + std::error_code(errno, std::system_category()).message());
                return;
            }
            for (int index = 0; index < count; ++index) {
                const int fd = events[index].data.fd;
                if (fd == wake.get()) {
                    std::uint64_t value = 0;
                    [[maybe_unused]] const auto drained = ::read(wake.get(), &value, sizeof value);
                } else {
                    reap(fd);
                }
            }
        }
    }
};

PosixSpawnProcessLauncher& PosixSpawnProcessLauncher::shared() {
    static auto* launcher = new PosixSpawnProcessLauncher();
    return *launcher;
}

PosixSpawnProcessLauncher::PosixSpawnProcessLauncher() : reaper_(std::make_unique<Reaper>()) {}

PosixSpawnProcessLauncher::~PosixSpawnProcessLauncher() = default;

std::size_t PosixSpawnProcessLauncher::unreapedChildCount() const { return reaper_->unreaped.load(); }

pid_t PosixSpawnProcessLauncher::launch(const ProcessLaunchRequest& request) {
    if (!reaper_->epoll.valid() || !reaper_->wake.valid()) {
        throw ProcessLaunchError(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    const std::string executable = request.executable.string();
    std::vector<std::string> argumentTexts{executable};
    argumentTexts.insert(argumentTexts.end(), request.arguments.begin(), request.arguments.end());
    std::vector<char*> argv;
    for (auto& argument : argumentTexts) argv.push_back(argument.data());
    argv.push_back(nullptr);
    std::vector<std::string> environmentTexts;
    for (const auto& [name, value] : request.environment) environmentTexts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : environmentTexts) envp.push_back(entry.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawnattr_init(&attributes);
    int result = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (result == 0 && request.workingDirectory) {
        result = ::posix_spawn_file_actions_addchdir_np(&actions, request.workingDirectory->c_str());
    }
    if (result == 0) result = ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
    pid_t pid = -1;
    // glibc reports a failed chdir or exec in the child as posix_spawn's own result.
    if (result == 0) result = ::posix_spawn(&pid, executable.c_str(), &actions, &attributes, argv.data(), envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attributes);
    if (result != 0) throw ProcessLaunchError(std::error_code(result, std::system_category()));

    // The child cannot be reaped by anyone else, so its pid still names it here.
    // glibc 2.36's <sys/pidfd.h> declares these without C linkage: the system calls are made directly.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        log(LogLevel::error, "com.tovrel.CorvaGate", "app",
            "Could not watch child process " + std::to_string(pid) +
                " for its end: " + std::error_code(errno, std::system_category()).message());
        return pid;
    }
    reaper_->watch(pidfd);
    return pid;
}

}  // namespace corvagate::platform

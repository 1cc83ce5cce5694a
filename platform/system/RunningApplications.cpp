#include "platform/system/RunningApplications.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include "platform/base/FileSystem.hpp"
#include "platform/process/ProcProcess.hpp"

namespace corvagate::platform {

namespace {

class PidfdRunningApplication final : public RunningApplication {
public:
    PidfdRunningApplication(pid_t pid, std::filesystem::path bundle, FileDescriptor pidfd)
        : pid_(pid), bundle_(std::move(bundle)), pidfd_(std::move(pidfd)) {}

    pid_t processIdentifier() const override { return pid_; }
    std::optional<std::filesystem::path> bundleURL() const override { return bundle_; }
    bool isTerminated() const override { return hasEnded(pidfd_.get()); }
    bool terminate() override { return signal(SIGTERM); }
    bool forceTerminate() override { return signal(SIGKILL); }

    // A pidfd reads as ready once its process has ended, zombie or reaped.
    static bool hasEnded(int pidfd) {
        pollfd entry{pidfd, POLLIN, 0};
        return ::poll(&entry, 1, 0) != 0;
    }

private:
    bool signal(int number) { return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), number, nullptr, 0) == 0; }

    pid_t pid_;
    std::filesystem::path bundle_;
    FileDescriptor pidfd_;
};

std::vector<pid_t> processIdentifiers(const std::filesystem::path& procRoot) {
    std::vector<pid_t> pids;
    DIR* directory = ::opendir(procRoot.c_str());
    if (!directory) return pids;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name(entry->d_name);
        pid_t pid = 0;
        const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error == std::errc() && end == name.data() + name.size() && pid > 0) pids.push_back(pid);
    }
    ::closedir(directory);
    std::sort(pids.begin(), pids.end());
    return pids;
}

// The target of "<procRoot>/<pid>/exe"; empty when it cannot be read.
std::string executableLinkOf(const std::filesystem::path& procRoot, pid_t pid) {
    const std::string link = (procRoot / std::to_string(pid) / "exe").string();
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return {};
    return std::string(target, static_cast<std::size_t>(length));
}

// The processes that took an exclusive flock now held on a file with this inode, from the kernel's
// table of locks: "<n>: FLOCK  ADVISORY  WRITE <pid> <major>:<minor>:<inode> 0 EOF"; a lock waited
// for is listed with "->" and is not held. The device printed there is the superblock's, which is not
// always the one stat reports (btrfs gives each subvolume a device of its own), so it is not compared:
// a candidate counts only once it is seen holding the file open (holdsOpen).
std::vector<pid_t> flockHolders(const std::filesystem::path& procRoot, ino_t inode) {
    std::vector<pid_t> holders;
    std::ifstream locks(procRoot / "locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string number, kind, advisory, access, file;
        long pid = 0;
        if (!(fields >> number >> kind >> advisory >> access >> pid >> file)) continue;
        if (kind != "FLOCK" || access != "WRITE" || pid <= 0) continue;
        unsigned long long fileInode = 0;
        if (std::sscanf(file.c_str(), "%*x:%*x:%llu", &fileInode) != 1) continue;
        const auto holder = static_cast<pid_t>(pid);
        if (fileInode == inode && std::find(holders.begin(), holders.end(), holder) == holders.end())
            holders.push_back(holder);
    }
    return holders;
}

// Whether one of the process's open files is the file: "<procRoot>/<pid>/fd/*" stat as the file
// itself, with the device numbers our own stat gives. Only the running user's processes can be read.
bool holdsOpen(const std::filesystem::path& procRoot, pid_t pid, const struct stat& file) {
    const std::string directoryPath = (procRoot / std::to_string(pid) / "fd").string();
    const int descriptor = ::open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (descriptor < 0) return false;
    DIR* directory = ::fdopendir(descriptor);
    if (!directory) {
        ::close(descriptor);
        return false;
    }
    bool found = false;
    while (const dirent* entry = ::readdir(directory)) {
        if (entry->d_name[0] == '.') continue;
        struct stat held {};
        if (::fstatat(descriptor, entry->d_name, &held, 0) == 0 && held.st_dev == file.st_dev &&
            held.st_ino == file.st_ino) {
            found = true;
            break;
        }
    }
    ::closedir(directory);
    return found;
}

}  // namespace

ProcRunningApplications& ProcRunningApplications::shared() {
    static auto* applications = new ProcRunningApplications();
    return *applications;
}

ProcRunningApplications::ProcRunningApplications(const BundleInformation& bundleInformation,
                                                 std::filesystem::path procRoot)
    : bundleInformation_(bundleInformation), procRoot_(std::move(procRoot)) {}

std::optional<std::filesystem::path> ProcRunningApplications::bundleOfExecutable(std::string_view executablePath) {
    constexpr std::string_view deletedSuffix = " (deleted)";
    if (executablePath.ends_with(deletedSuffix)) executablePath.remove_suffix(deletedSuffix.size());
    const std::filesystem::path executable(executablePath);
    const std::filesystem::path macOS = executable.parent_path();
    const std::filesystem::path contents = macOS.parent_path();
    const std::filesystem::path bundle = contents.parent_path();
    if (!executable.is_absolute() || executable.filename().empty() || macOS.filename() != "MacOS" ||
        contents.filename() != "Contents" || bundle.extension() != ".app" || bundle.stem().empty()) {
        return std::nullopt;
    }
    return bundle;
}

std::shared_ptr<RunningApplication> ProcRunningApplications::applicationOf(
    pid_t pid, std::string_view bundleIdentifier, std::map<std::filesystem::path, bool>& declaresIdentifier) const {
    // A cheap look first, one system call: only a process whose executable lies in a bundle is
    // looked at closely (another user's process, whose link cannot be read, never is).
    if (!bundleOfExecutable(executableLinkOf(procRoot_, pid))) return nullptr;
    // The pidfd first: whatever is read afterwards while it has not ended is about its process.
    // glibc 2.36's <sys/pidfd.h> declares these without C linkage: the system calls are made directly.
    FileDescriptor pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.valid()) return nullptr;
    const auto process = ProcProcess::open(pid, procRoot_);
    if (!process) return nullptr;
    const auto ids = process->ids();
    if (!ids || ids->realUserID != ::getuid()) return nullptr;
    const auto executable = process->executablePath();
    if (!executable) return nullptr;
    const auto bundle = bundleOfExecutable(*executable);
    if (!bundle) return nullptr;
    auto known = declaresIdentifier.find(*bundle);
    if (known == declaresIdentifier.end()) {
        const auto identifier = bundleInformation_.bundleIdentifier(*bundle);
        known = declaresIdentifier.emplace(*bundle, identifier && *identifier == bundleIdentifier).first;
    }
    if (!known->second || PidfdRunningApplication::hasEnded(pidfd.get())) return nullptr;
    return std::make_shared<PidfdRunningApplication>(pid, *bundle, std::move(pidfd));
}

std::vector<std::shared_ptr<RunningApplication>> ProcRunningApplications::runningApplications(
    std::string_view bundleIdentifier) const {
    std::vector<std::shared_ptr<RunningApplication>> found;
    std::map<std::filesystem::path, bool> declaresIdentifier;  // per bundle, read once per call
    for (const pid_t pid : processIdentifiers(procRoot_)) {
        if (auto application = applicationOf(pid, bundleIdentifier, declaresIdentifier))
            found.push_back(std::move(application));
    }
    return found;
}

std::shared_ptr<RunningApplication> ProcRunningApplications::applicationHoldingLock(
    std::string_view bundleIdentifier, const std::filesystem::path& lockFile) const {
    struct stat file {};
    if (::lstat(lockFile.c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return nullptr;
    std::map<std::filesystem::path, bool> declaresIdentifier;
    // Another file system may hold a file of the same inode number: a holder counts only while it
    // has this file open. Looked at through its pidfd, so the answer is about that process.
    for (const pid_t candidate : flockHolders(procRoot_, file.st_ino)) {
        auto application = applicationOf(candidate, bundleIdentifier, declaresIdentifier);
        if (application && holdsOpen(procRoot_, candidate, file) && !application->isTerminated()) return application;
    }
    return nullptr;
}

}  // namespace corvagate::platform

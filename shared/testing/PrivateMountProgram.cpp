/*
 * Runs a program in a forked child that first builds its own view of /etc and /run, then replaces
 * itself with the program, its standard error in a log file. The constructor works out the paths
 * and mount options, start() forks, and the parent then learns about the child only through the
 * log and waitpid. The pid is the shared state: positive while a child is still to be reaped, -1
 * otherwise, so waiting and ending need start() first.
 */
#include "testing/PrivateMountProgram.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "testing/ProgramUnderTest.hpp"
#include "testing/TemporaryDirectory.hpp"

extern char** environ;

namespace corvagate::platform {

PrivateMountProgram::PrivateMountProgram(const std::filesystem::path& program, const std::filesystem::path& scratch,
                                         std::vector<std::pair<std::string, std::string>> etcFiles)
    : program_(program.string()),
      scratch_((scratch / "mounts").string()),
      upper_(scratch_ + "/upper"),
      work_(scratch_ + "/work"),
      overlayOptions_("lowerdir=/etc,upperdir=" + upper_ + ",workdir=" + work_),
      log_((scratch / (program.filename().string() + ".log")).string()) {
    std::filesystem::create_directories(scratch_);
    for (auto& [path, text] : etcFiles) etcFiles_.emplace_back("/etc/" + path, std::move(text));
}

PrivateMountProgram::~PrivateMountProgram() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

void PrivateMountProgram::start() {
    // Worked out before the fork: another thread may hold the heap's lock at that moment, and a
    // child that allocated would then hang.
    std::vector<std::string> folders;
    for (const auto& file : etcFiles_) folders.push_back(std::filesystem::path(file.first).parent_path().string());
    pid_ = ::fork();
    if (pid_ != 0) return;
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(90);
    // Where "/" is a shared mount, the mounts below would otherwise spread back into the machine's
    // own namespace.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(91);
    // The overlay's own directories may not lie on an overlay (a container's /tmp).
    if (::mount("tmpfs", scratch_.c_str(), "tmpfs", 0, "mode=0700") != 0) ::_exit(92);
    ::mkdir(upper_.c_str(), 0755);
    ::mkdir(work_.c_str(), 0700);
    // The real /etc shows through as the lower layer, while writes land in the tmpfs mounted
    // above.
    if (::mount("overlay", "/etc", "overlay", 0, overlayOptions_.c_str()) != 0) ::_exit(93);
    if (::mount("tmpfs", "/run", "tmpfs", 0, "mode=0755") != 0) ::_exit(94);
    // A folder that already exists makes mkdir fail harmlessly. Only the last level is made:
    // "a/b.conf" gets /etc/a, while "a/b/c.conf" needs /etc/a to be there or the open fails with
    // 95.
    for (std::size_t index = 0; index < etcFiles_.size(); ++index) {
        ::mkdir(folders[index].c_str(), 0755);
        const auto& [path, text] = etcFiles_[index];
        const int file = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (file < 0 || ::write(file, text.data(), text.size()) != static_cast<ssize_t>(text.size())) ::_exit(95);
        ::close(file);
    }
    const int logFile = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (logFile < 0) ::_exit(97);
    ::dup2(logFile, STDERR_FILENO);
    char* const argv[] = {program_.data(), nullptr};
    ::execve(program_.c_str(), argv, environ);
    ::_exit(98);
}

std::string PrivateMountProgram::log() const { return readWholeFile(log_); }

// With 0 this blocks until the child ends, with WNOHANG it only looks. Forgetting the pid once
// reaped keeps later calls from signalling a process that reuses it. Exit code 3 gives 3, an end
// by SIGTERM (15) gives 143.
std::optional<int> PrivateMountProgram::reap(int options) {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, options) != pid_) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// An empty result means the text was found.
std::optional<int> PrivateMountProgram::waitForLog(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + generousWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (log().find(text) != std::string::npos) return std::nullopt;
        if (const auto ended = reap(WNOHANG)) return ended;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return -1;
}

int PrivateMountProgram::terminate() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    return reap(0).value_or(-1);
}

int PrivateMountProgram::kill() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGKILL);
    return reap(0).value_or(-1);
}

std::string passwdWithRootHome(const std::filesystem::path& home) {
    std::istringstream lines(readWholeFile("/etc/passwd"));
    std::string result;
    for (std::string line; std::getline(lines, line);) {
        // name:password:uid:gid:gecos:home:shell
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
        // Every account with user ID 0 is changed: with home /tmp/h,
        // "root:x:0:0:root:/root:/bin/sh" becomes "root:x:0:0:root:/tmp/h:/bin/sh". Other lines
        // pass through as they are.
        if (fields.size() == 7 && fields[2] == "0") {
            fields[5] = home.string();
            line.clear();
            for (std::size_t index = 0; index < fields.size(); ++index) line += (index ? ":" : "") + fields[index];
        }
        result += line + "\n";
    }
    return result;
}

}  // namespace corvagate::platform

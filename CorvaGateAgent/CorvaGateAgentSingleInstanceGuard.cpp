/*
 * Takes an exclusive lock on a file so that a second agent can tell that one is already running.
 * The constructor does all the work in a fixed order: find the path, create its directory, open
 * the file, check it, lock it, write the process ID into it. A failure along the way leaves
 * shouldActivateCurrentInstance() true; a lock held elsewhere turns it false, and the caller has
 * to act on that. The object must live as long as the lock is wanted, since its destructor gives
 * the lock up.
 */
#include "CorvaGateAgent/CorvaGateAgentSingleInstanceGuard.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/base/UserHomeDirectory.hpp"

namespace corvagate {

namespace {

Logger agentLogger() { return CorvaGateLogger::logger(CorvaGateLogCategory::agent); }

}  // namespace

std::optional<std::filesystem::path> CorvaGateAgentSingleInstanceGuard::lockFileURL(
    const SharedContainerFileManager& fileManager, const std::optional<std::filesystem::path>& homeDirectoryURL) {
    if (auto container = CorvaGateSharedContainer::containerURL(fileManager, homeDirectoryURL)) {
        return *container / bridgeDirectoryName / lockFilename;
    }
    if (auto directory = platform::userRuntimeDirectory(*fileManager.processInformation))
        return *directory / lockFilename;
    return std::nullopt;
}

CorvaGateAgentSingleInstanceGuard::CorvaGateAgentSingleInstanceGuard(
    const SharedContainerFileManager& fileManager, const std::optional<std::filesystem::path>& homeDirectoryURL)
    : lockFilePath_(lockFileURL(fileManager, homeDirectoryURL)) {
    const Logger logger = agentLogger();
    if (!lockFilePath_) {
        logger.notice("No place for the CorvaGate agent's single-instance lock; running without it.");
        return;
    }
    const std::string shown = lockFilePath_->string();
    if (auto error = fileManager.fileSystem->createDirectories(lockFilePath_->parent_path())) {
        logger.notice(
            "Could not create the directory of the CorvaGate agent's single-instance lock; running without it. "
            "path=" +
            shown + " error=" + error.message());
        return;
    }
    // O_NOFOLLOW fails on a symbolic link at the last path component, O_NONBLOCK keeps the open
    // from waiting on a FIFO, and O_CLOEXEC keeps programs started by the agent from inheriting
    // the descriptor and with it the lock.
    const int descriptor = ::open(lockFilePath_->c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0644);
    if (descriptor < 0) {
        logger.notice("Could not open the CorvaGate agent's single-instance lock; running without it. path=" + shown +
                      " error=" + std::strerror(errno));
        return;
    }
    struct stat info {};
    // Checks the opened descriptor, not the path, so the answer holds for the very file that is
    // locked below.
    if (::fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(descriptor);
        logger.notice(
            "The CorvaGate agent's single-instance lock is not a file of this user; running without it. path=" + shown);
        return;
    }
    // Stored before locking, so the destructor closes the descriptor even when the lock is
    // refused.
    fileDescriptor_ = descriptor;
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        // Copied at once, because the logging calls may overwrite errno.
        const int lockError = errno;
        if (lockError == EWOULDBLOCK) {
            shouldActivateCurrentInstance_ = false;
            logger.notice("Another CorvaGate agent holds the single-instance lock; this instance will exit. path=" +
                          shown);
        } else {
            logger.notice("Could not take the CorvaGate agent's single-instance lock; running anyway. path=" + shown +
                          " error=" + std::strerror(lockError));
        }
        return;
    }
    const std::string text = std::to_string(fileManager.processInformation->processIdentifier()) + "\n";
    // Truncating first removes a longer old ID: writing "99" and a newline over "12345" would
    // leave "45" behind. Both results are ignored because the lock, not the text, decides.
    [[maybe_unused]] const int truncated = ::ftruncate(descriptor, 0);
    [[maybe_unused]] const ssize_t written = ::pwrite(descriptor, text.data(), text.size(), 0);
}

CorvaGateAgentSingleInstanceGuard::~CorvaGateAgentSingleInstanceGuard() {
    if (fileDescriptor_ < 0) return;
    ::flock(fileDescriptor_, LOCK_UN);
    ::close(fileDescriptor_);
}

}  // namespace corvagate

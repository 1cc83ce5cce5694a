/*
 * Takes exclusive flock locks and gives them up again. acquireExclusive opens a path,
 * tryLockDescriptor duplicates a descriptor it is handed, and both end in a FileLock that owns a
 * locked descriptor, or in nullopt with the error set. fd_ is -1 once the lock was released or
 * moved away, so a descriptor is closed once.
 */
#include "platform/base/FileLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace corvagate::platform {

std::optional<FileLock> FileLock::acquireExclusive(const std::filesystem::path& path, bool blocking,
                                                   std::error_code& error) {
    error.clear();
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = {errno, std::system_category()};
        return std::nullopt;
    }
    const int operation = LOCK_EX | (blocking ? 0 : LOCK_NB);
    while (::flock(fd, operation) != 0) {
        if (errno == EINTR) continue;
        error = {errno, std::system_category()};
        ::close(fd);
        return std::nullopt;
    }
    return FileLock(fd);
}

std::optional<FileLock> FileLock::tryLockDescriptor(int descriptor, std::error_code& error) {
    error.clear();
    const int fd = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        error = {errno, std::system_category()};
        return std::nullopt;
    }
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        error = {errno, std::system_category()};
        ::close(fd);
        return std::nullopt;
    }
    return FileLock(fd);
}

FileLock::FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        unlock();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() { unlock(); }

// LOCK_UN is needed besides the close: a duplicate from tryLockDescriptor shares its open file
// with the caller's descriptor, and closing the duplicate alone would leave the lock in force.
void FileLock::unlock() {
    if (fd_ < 0) return;
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
}

}  // namespace corvagate::platform

/*
 * The child reports 'y' or 'n' for the lock through one pipe, then blocks reading a second one,
 * which keeps its descriptor open and the lock held until the destructor writes a byte.
 */
#include "testing/LockHeldByChild.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace corvagate::platform {

LockHeldByChild::LockHeldByChild(const std::filesystem::path& path) {
    int ready[2];
    int release[2];
    // If a pipe cannot be made, child_ and release_ stay -1: locked() is false and the destructor
    // does nothing.
    if (::pipe2(ready, O_CLOEXEC) != 0) return;
    if (::pipe2(release, O_CLOEXEC) != 0) {
        ::close(ready[0]);
        ::close(ready[1]);
        return;
    }
    child_ = ::fork();
    if (child_ == 0) {
        // Only async-signal-safe calls between fork and _exit.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        // With LOCK_NB a lock held elsewhere gives 'n' at once, so the parent's read is not left
        // waiting.
        char byte = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        [[maybe_unused]] const auto written = ::write(ready[1], &byte, 1);
        [[maybe_unused]] const auto read = ::read(release[0], &byte, 1);
        ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    char byte = 0;
    locked_ = child_ > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 'y';
    ::close(ready[0]);
    release_ = release[1];
}

LockHeldByChild::~LockHeldByChild() {
    if (release_ >= 0) {
        [[maybe_unused]] const auto written = ::write(release_, "x", 1);
        ::close(release_);
    }
    if (child_ > 0) {
        int status = 0;
        ::waitpid(child_, &status, 0);
    }
}

}  // namespace corvagate::platform

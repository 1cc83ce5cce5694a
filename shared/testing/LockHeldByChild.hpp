#pragma once

// An exclusive flock on a file, held by a child process until this object goes away, as another
// running program holds a lock (flock locks belong to the open file, so the test's own would not do).

#include <sys/types.h>

#include <filesystem>

namespace corvagate::platform {

class LockHeldByChild {
public:
    // Forks a child that opens the file (creating it 0644) and takes the lock without waiting.
    explicit LockHeldByChild(const std::filesystem::path& path);
    // Lets the child end and waits for it: the kernel then releases its lock.
    ~LockHeldByChild();
    LockHeldByChild(const LockHeldByChild&) = delete;
    LockHeldByChild& operator=(const LockHeldByChild&) = delete;

    // Whether the child took the lock.
    bool locked() const { return locked_; }

private:
    pid_t child_ = -1;
    int release_ = -1;
    bool locked_ = false;
};

}  // namespace corvagate::platform

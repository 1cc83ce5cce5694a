#pragma once

// An exclusive flock(2) on a lock file, held for the lifetime of the object: the single-instance
// guard and locked read-modify-write of shared documents. Locks belong to the open file, so two
// FileLocks on one path conflict even within one process.

#include <filesystem>
#include <optional>
#include <system_error>

namespace corvagate::platform {

class FileLock {
public:
    // Opens (creating it 0600 if needed, never through a final symlink) and locks the file. Without
    // `blocking`, a lock held elsewhere fails at once with EWOULDBLOCK.
    static std::optional<FileLock> acquireExclusive(const std::filesystem::path& path, bool blocking,
                                                    std::error_code& error);
    // Locks the file open at the descriptor (a directory too), without waiting, through a duplicate
    // of the descriptor that the lock then owns: a directory that a running program keeps locked is
    // in use, so another program can tell it from one left behind.
    static std::optional<FileLock> tryLockDescriptor(int descriptor, std::error_code& error);

    // Takes over a descriptor on which the exclusive lock is already held.
    static FileLock adoptLocked(int fd) { return FileLock(fd); }

    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock();

    // Unlocks and closes the file early; the destructor does the same.
    void unlock();
    bool isLocked() const { return fd_ >= 0; }

private:
    explicit FileLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

}  // namespace corvagate::platform

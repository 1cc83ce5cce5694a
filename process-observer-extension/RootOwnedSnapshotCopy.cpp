/*
 * Replaces a file in an owner-only directory so that a reader finds either the old bytes or the
 * new ones. beginReplacement() opens the directory one component at a time, creates a hidden
 * temporary in it and returns a Replacement owning both descriptors; append() adds bytes, and
 * commit() syncs and renames the temporary over the final name. A failed append() or commit()
 * abandons the replacement, after which both return EBADF. write() runs these steps in one go.
 */
#include "process-observer-extension/RootOwnedSnapshotCopy.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>

#include "platform/base/DescriptorWrite.hpp"

namespace corvagate {

namespace {

std::error_code errnoError(int value) { return {value, std::system_category()}; }

// Owns one file descriptor, with -1 for none. It is move-only, so that no two objects close the
// same one.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Swaps instead of closing: the old descriptor goes to `other`, whose destructor closes it. In
    // openOwnDirectory() that is `next`, at the end of each turn of the loop.
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_;
};

constexpr int directoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The directory at an absolute path, each component opened below the one before without following
// a link; the last one is made (0700) when missing.
Descriptor openOwnDirectory(const std::filesystem::path& path, std::error_code& error) {
    if (!path.is_absolute()) {
        error = errnoError(EINVAL);
        return Descriptor{};
    }
    Descriptor current(::open("/", directoryFlags));
    if (!current.valid()) {
        error = errnoError(errno);
        return Descriptor{};
    }
    const std::filesystem::path relative = path.lexically_normal().relative_path();
    // Looks for the last component with a name, as a path ending in a slash yields an empty one at
    // the end: "/run/corvagate/" gives "run", "corvagate" and "".
    auto last = relative.begin();
    for (auto it = relative.begin(); it != relative.end(); ++it)
        if (!it->empty()) last = it;
    for (auto it = relative.begin(); it != relative.end(); ++it) {
        const std::string name = it->string();
        if (name.empty()) continue;
        if (name == "..") {
            error = errnoError(EINVAL);
            return Descriptor{};
        }
        // Makes the last component alone; a missing parent fails at the openat() below. EEXIST is
        // no error here, since that openat() decides whether the existing entry will do.
        if (it == last && ::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
            error = errnoError(errno);
            return Descriptor{};
        }
        Descriptor next(::openat(current.get(), name.c_str(), directoryFlags));
        if (!next.valid()) {
            // A link opened with O_DIRECTORY|O_NOFOLLOW fails with ENOTDIR; say what it was.
            int cause = errno;
            struct stat status {};
            if (cause == ENOTDIR && ::fstatat(current.get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(status.st_mode))
                cause = ELOOP;
            error = errnoError(cause);
            return Descriptor{};
        }
        current = std::move(next);
    }
    struct stat status {};
    if (::fstat(current.get(), &status) != 0) {
        error = errnoError(errno);
        return Descriptor{};
    }
    // Asked of the open descriptor, so the answer is about the directory that will be used,
    // whatever its path names by now.
    if (status.st_uid != ::geteuid()) {
        error = errnoError(EPERM);
        return Descriptor{};
    }
    // Made by us with a wider umask, or loosened since: only the owner may enter.
    if ((status.st_mode & 07777) != 0700 && ::fchmod(current.get(), 0700) != 0) {
        error = errnoError(errno);
        return Descriptor{};
    }
    return current;
}

// The suffix has the lowest four bits first: 0x1f gives "f1" and fourteen zeros. A name that is
// already taken makes the O_EXCL open fail.
std::string temporaryName() {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
        random = static_cast<std::uint64_t>(::getpid()) ^ static_cast<std::uint64_t>(::time(nullptr));
    static constexpr char digits[] = "0123456789abcdef";
    std::string suffix;
    for (int i = 0; i < 16; ++i) suffix.push_back(digits[(random >> (4 * i)) & 0xf]);
    return std::string(".") + RootOwnedSnapshotCopy::fileName + "." + suffix + ".tmp";
}

}  // namespace

RootOwnedSnapshotCopy::RootOwnedSnapshotCopy(std::filesystem::path directory) : directory_(std::move(directory)) {}

std::error_code RootOwnedSnapshotCopy::write(std::string_view document) const {
    return write(std::span<const std::string_view>(&document, 1));
}

std::error_code RootOwnedSnapshotCopy::write(std::span<const std::string_view> pieces) const {
    std::error_code error;
    auto replacement = beginReplacement(error);
    if (!replacement) return error;
    if ((error = replacement->append(pieces))) return error;
    return replacement->commit();
}

std::optional<RootOwnedSnapshotCopy::Replacement> RootOwnedSnapshotCopy::beginReplacement(
    std::error_code& error) const {
    error.clear();
    Descriptor directory = openOwnDirectory(directory_, error);
    if (error) return std::nullopt;
    std::string temporary = temporaryName();
    Descriptor file(
        ::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) {
        error = errnoError(errno);
        return std::nullopt;
    }
    // From here the Replacement owns both descriptors and the temporary, so its destructor cleans
    // up if the fchmod() below fails.
    Replacement replacement(directory.release(), file.release(), std::move(temporary));
    // The umask can take bits away from openat()'s mode; this sets exactly 0600.
    if (::fchmod(replacement.file_, 0600) != 0) {
        error = errnoError(errno);
        return std::nullopt;
    }
    return replacement;
}

RootOwnedSnapshotCopy::Replacement::Replacement(int directory, int file, std::string temporary) noexcept
    : directory_(directory), file_(file), temporary_(std::move(temporary)) {}

// Leaves -1 in `other`, so that its destructor neither closes these descriptors nor unlinks the
// temporary.
RootOwnedSnapshotCopy::Replacement::Replacement(Replacement&& other) noexcept
    : directory_(std::exchange(other.directory_, -1)),
      file_(std::exchange(other.file_, -1)),
      temporary_(std::move(other.temporary_)) {}

RootOwnedSnapshotCopy::Replacement::~Replacement() { abandon(); }

// An open file_ means that the temporary still has its own name; commit() sets it to -1 after the
// rename, so nothing is unlinked then. directory_ is closed last, because unlinkat() needs it.
void RootOwnedSnapshotCopy::Replacement::abandon() noexcept {
    if (file_ >= 0) {
        ::close(std::exchange(file_, -1));
        ::unlinkat(directory_, temporary_.c_str(), 0);
    }
    if (directory_ >= 0) ::close(std::exchange(directory_, -1));
}

std::error_code RootOwnedSnapshotCopy::Replacement::append(std::span<const std::string_view> pieces) {
    if (file_ < 0) return errnoError(EBADF);
    if (platform::writeAll(file_, pieces)) return {};
    // Part of the pieces may have been written, so the temporary is dropped whole. errno is taken
    // first, as abandon() may change it.
    const std::error_code error = errnoError(errno);
    abandon();
    return error;
}

std::error_code RootOwnedSnapshotCopy::Replacement::commit() {
    if (file_ < 0) return errnoError(EBADF);
    // The sync comes before the rename: otherwise a crash could leave the final name on a file
    // whose bytes had not reached the disk.
    if (::fsync(file_) == 0 && ::renameat(directory_, temporary_.c_str(), directory_, fileName) == 0) {
        ::close(std::exchange(file_, -1));
        ::close(std::exchange(directory_, -1));
        return {};
    }
    const std::error_code error = errnoError(errno);
    abandon();
    return error;
}

}  // namespace corvagate

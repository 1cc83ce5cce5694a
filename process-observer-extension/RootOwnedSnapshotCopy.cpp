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

#include "platform/DescriptorWrite.hpp"

namespace corvagate {

namespace {

std::error_code errnoError(int value) { return {value, std::system_category()}; }

class Descriptor {
public:
    explicit Descriptor(int fd = -1) noexcept : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor& operator=(Descriptor&& other) noexcept {
        std::swap(fd_, other.fd_);
        return *this;
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }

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
    const Descriptor directory = openOwnDirectory(directory_, error);
    if (error) return error;

    const std::string temporary = temporaryName();
    Descriptor file(
        ::openat(directory.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file.valid()) return errnoError(errno);
    const bool written =
        ::fchmod(file.get(), 0600) == 0 && platform::writeAll(file.get(), pieces) && ::fsync(file.get()) == 0;
    if (written && ::renameat(directory.get(), temporary.c_str(), directory.get(), fileName) == 0) return {};
    const int cause = errno;
    ::unlinkat(directory.get(), temporary.c_str(), 0);
    return errnoError(cause);
}

}  // namespace corvagate

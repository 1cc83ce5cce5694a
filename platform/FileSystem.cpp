/*
 * Performs file operations with Linux system calls and reports their failures as std::error_code.
 * The helpers at the top handle ownership, naming, complete writes and recursive removal, mostly
 * relative to open directory descriptors; the LinuxFileSystem methods build on them. Several
 * helpers pass their failure through errno, so it has to be read or saved before another call can
 * change it. FakeFileSystem resolves paths against a base directory, looks for an injected error
 * and otherwise hands the call to an inner file system.
 */
#include "platform/FileSystem.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>


namespace corvagate::platform {

namespace fs = std::filesystem;

namespace {

// Gives the two failures that have no errno value here a category of their own, so their numbers
// cannot be mistaken for errno values.
class FileSystemCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "corvagate.file"; }
    std::string message(int value) const override {
        switch (static_cast<FileSystemErrc>(value)) {
        case FileSystemErrc::notRegularFile:
            return "Not a regular file";
        case FileSystemErrc::fileTooLarge:
            return "File is larger than the allowed size";
        }
        return "Unknown file error";
    }
};

// The system category maps errno values to std::errc conditions, which is what the comparisons in
// isMissing rely on.
std::error_code errnoError(int value) { return {value, std::system_category()}; }
std::error_code lastError() { return errnoError(errno); }

// Owns one descriptor, with -1 standing for none. It can be move-assigned but not copied, so two
// objects never close the same descriptor.
class Descriptor {
public:
    explicit Descriptor(int fd = -1) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    Descriptor& operator=(Descriptor&& other) noexcept {
        // Without this test, self-assignment would close the descriptor and then keep its number.
        if (this != &other) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports the close error, which for a written file can be the write's.
    int close() {
        const int result = ::close(fd_);
        // Cleared even when close fails: Linux has released the number by then, and a second close
        // in the destructor could hit a descriptor opened since.
        fd_ = -1;
        return result;
    }

private:
    int fd_;
};

Timestamp toTimestamp(std::int64_t seconds, std::int64_t nanoseconds) {
    return Timestamp{std::chrono::duration_cast<Timestamp::duration>(std::chrono::seconds{seconds} +
                                                                     std::chrono::nanoseconds{nanoseconds})};
}

FileKind kindOf(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::regular;
    if (S_ISDIR(mode)) return FileKind::directory;
    if (S_ISLNK(mode)) return FileKind::symbolicLink;
    return FileKind::other;
}

// "a/b/" names "a/b"; the file name part must be a real name.
fs::path withoutTrailingSeparator(const fs::path& path) {
    // Normalising works on the text alone: "a/./b/../c/" becomes "a/c/" and then "a/c". The root
    // has no file name either and is left as it is.
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

// A bare name has an empty parent path, which open would reject, so the current directory is
// spelled out.
fs::path directoryOf(const fs::path& path) {
    fs::path parent = path.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// These names cannot stand for a new entry inside a directory, so they cannot be created, replaced
// or removed by name.
bool isPlainName(const fs::path& name) { return !name.empty() && name != "." && name != ".."; }

// mkdir that, when running as root, hands the new directory to the owner of its parent: a root
// program creating the shared container under a user's home must not leave it root-owned and
// unusable by that user's programs. Works on descriptors so no path can be swapped in between.
// Returns 0 or -1 with errno set, like mkdir.
int makeDirectory(const fs::path& target, mode_t mode) {
    if (::geteuid() != 0) return ::mkdir(target.c_str(), mode);
    const fs::path name = target.filename();
    if (!isPlainName(name)) return ::mkdir(target.c_str(), mode);
    const int parentFd = ::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) return -1;
    int result = ::mkdirat(parentFd, name.c_str(), mode);
    if (result == 0) {
        struct stat parentInfo {};
        // O_NOFOLLOW keeps the change of owner from reaching through a symbolic link put in the
        // new directory's place.
        const int childFd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (childFd >= 0) {
            // A parent owned by root needs no handover.
            if (::fstat(parentFd, &parentInfo) == 0 && parentInfo.st_uid != 0) {
                if (::fchown(childFd, parentInfo.st_uid, parentInfo.st_gid) != 0) result = -1;
            }
            const int saved = errno;
            ::close(childFd);
            errno = saved;
        }
    }
    // close may overwrite errno, and createDirectories chooses its next step by whether it finds
    // EEXIST or ENOENT there.
    const int saved = errno;
    ::close(parentFd);
    errno = saved;
    return result;
}

std::string temporaryName(const std::string& targetName) {
    std::uint64_t random = 0;
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // When random bytes are not to be had, the process id and the clock are mixed instead.
        // Uniqueness does not rest on this, since the file is created with O_EXCL.
        random = static_cast<std::uint64_t>(::getpid()) * 0x9e3779b97f4a7c15ULL ^
                 static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    }
    // ".tmp-", 16 hex digits and the terminator take 22 bytes. With the leading dot and at most
    // 200 bytes of the target's name, the result is at most 222 bytes.
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".tmp-%016llx", static_cast<unsigned long long>(random));
    // Keep the temporary name within NAME_MAX however long the target's name is.
    return "." + targetName.substr(0, 200) + suffix;
}

bool writeAll(int fd, std::string_view contents) {
    const char* data = contents.data();
    std::size_t remaining = contents.size();
    while (remaining > 0) {
        const ssize_t written = ::write(fd, data, remaining);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // If 4 of 10 bytes were taken, the next round starts at the fifth with 6 remaining. Empty
        // contents succeed without a write.
        data += written;
        remaining -= static_cast<std::size_t>(written);
    }
    return true;
}

// Declared ahead because this function and removeContentsOf call each other, one level of the tree
// at a time.
std::error_code removeEntryAt(int directoryFd, const char* name);

std::error_code removeContentsOf(int directoryFd) {
    // Names are collected first: removing while reading leaves readdir's view unspecified.
    const int listingFd = ::dup(directoryFd);
    // closedir closes the descriptor given to fdopendir, so the stream gets a duplicate and the
    // caller's descriptor stays open for the removals below.
    if (listingFd < 0) return lastError();
    DIR* directory = ::fdopendir(listingFd);
    if (directory == nullptr) {
        const auto error = lastError();
        ::close(listingFd);
        return error;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only errno tells them apart, so it must
    // start at zero.
    errno = 0;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int readError = errno;
    ::closedir(directory);
    if (readError != 0) return errnoError(readError);
    for (const auto& name : names) {
        // An entry that something else removed after the listing counts as done. Another error
        // stops the removal, leaving the rest of the tree in place.
        if (auto error = removeEntryAt(directoryFd, name.c_str()); error && !isMissing(error)) return error;
    }
    return {};
}

// Tries a plain unlink first, which settles files and symbolic links without opening them. Only an
// error that a directory may give leads on to opening the entry, emptying it and removing it.
std::error_code removeEntryAt(int directoryFd, const char* name) {
    if (::unlinkat(directoryFd, name, 0) == 0) return {};
    const int unlinkError = errno;
    if (unlinkError != EISDIR && unlinkError != EPERM) return errnoError(unlinkError);
    Descriptor child(::openat(directoryFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // ENOTDIR shows that the entry was no directory after all, so the first refusal, such as EPERM
    // on a protected file, is the error worth reporting.
    if (!child.valid()) return errno == ENOTDIR ? errnoError(unlinkError) : lastError();
    if (auto error = removeContentsOf(child.get())) return error;
    // Works only on an empty directory, so an entry added after the listing makes this fail.
    if (::unlinkat(directoryFd, name, AT_REMOVEDIR) != 0) return lastError();
    return {};
}

// Follows symbolic links, so a link to a directory counts as one.
bool isDirectory(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace

const std::error_category& fileSystemCategory() {
    // Error categories compare by address, so every code must refer to this single instance.
    static const FileSystemCategory category;
    return category;
}

std::error_code make_error_code(FileSystemErrc error) { return {static_cast<int>(error), fileSystemCategory()}; }

// Includes the case where a component on the way is not a directory: nothing can exist below it.
bool isMissing(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

LinuxFileSystem& LinuxFileSystem::shared() {
    // Never deleted, so it stays usable by destructors of other static objects at exit.
    static LinuxFileSystem* fileSystem = new LinuxFileSystem;
    return *fileSystem;
}

Bytes LinuxFileSystem::readFile(const fs::path& path, std::size_t sizeCap, std::error_code& error) {
    error.clear();
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO. O_NOFOLLOW covers
    // the last component only.
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        error = lastError();
        return {};
    }
    struct stat info {};
    // Asks about the opened descriptor, not the path, so the checks apply to the very file that is
    // read.
    if (::fstat(file.get(), &info) != 0) {
        error = lastError();
        return {};
    }
    if (!S_ISREG(info.st_mode)) {
        error = FileSystemErrc::notRegularFile;
        return {};
    }
    // Refuses a file already too large before any memory is reserved for it; one of exactly
    // sizeCap bytes is accepted.
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > sizeCap) {
        error = FileSystemErrc::fileTooLarge;
        return {};
    }
    Bytes bytes(static_cast<std::size_t>(info.st_size));
    std::size_t used = 0;
    while (true) {
        // The file may grow while it is read: read one byte past the cap at most to notice.
        if (used == bytes.size()) {
            if (bytes.size() > sizeCap) {
                error = FileSystemErrc::fileTooLarge;
                return {};
            }
            // With a cap of 10000 and a file first seen at 3000 bytes, the buffer goes from 3000
            // to 6000 to 10001; filling that last byte proves the file too large. Growing before
            // the read matters also because a read into no space returns 0, which would pass for
            // the end of the file.
            bytes.resize(std::min(sizeCap + 1, std::max<std::size_t>(bytes.size() * 2, 4096)));
        }
        const ssize_t count = ::read(file.get(), bytes.data() + used, bytes.size() - used);
        if (count < 0) {
            if (errno == EINTR) continue;
            error = lastError();
            return {};
        }
        if (count == 0) break;
        used += static_cast<std::size_t>(count);
    }
    // Drops the unused tail, or the difference if the file shrank.
    bytes.resize(used);
    return bytes;
}

// Builds the complete file under a temporary name in the target's own directory and then renames
// it over the target, so a reader opening the path finds either the old contents or the new, never
// a part. Until the rename, a failure leaves the old file untouched.
std::error_code LinuxFileSystem::writeAtomically(const fs::path& path, std::string_view contents, mode_t mode) {
    const fs::path target = withoutTrailingSeparator(path);
    const std::string name = target.filename().string();
    if (!isPlainName(name)) return errnoError(EINVAL);

    const fs::path directoryPath = directoryOf(target);
    Descriptor directory(::open(directoryPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.valid()) {
        // O_DIRECTORY|O_NOFOLLOW reports a symlink as ENOTDIR, which would read as "missing".
        const int openError = errno;
        struct stat info {};
        if (openError == ENOTDIR && ::lstat(directoryPath.c_str(), &info) == 0 && S_ISLNK(info.st_mode)) {
            return errnoError(ELOOP);
        }
        return errnoError(openError);
    }

    std::string temporary;
    Descriptor file;
    // Only a name collision is worth another random name; other errors end the call. The file
    // starts as 0600, so no other ordinary user can open it before its final mode is set.
    for (int attempt = 0; attempt < 8 && !file.valid(); ++attempt) {
        temporary = temporaryName(name);
        file = Descriptor(::openat(directory.get(), temporary.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid() && errno != EEXIST) return lastError();
    }
    if (!file.valid()) return errnoError(EEXIST);

    // The argument is evaluated before the body runs, so lastError() captures errno before
    // unlinkat can change it.
    auto fail = [&](std::error_code error) {
        ::unlinkat(directory.get(), temporary.c_str(), 0);
        return error;
    };

    // Run as root, the file goes to the directory's owner, as makeDirectory does for directories.
    // This precedes fchmod because changing the owner can clear set-user-ID and set-group-ID bits.
    if (::geteuid() == 0) {
        struct stat directoryInfo {};
        if (::fstat(directory.get(), &directoryInfo) != 0) return fail(lastError());
        if (directoryInfo.st_uid != 0 && ::fchown(file.get(), directoryInfo.st_uid, directoryInfo.st_gid) != 0) {
            return fail(lastError());
        }
    }
    // Unlike a mode given at creation, this one is not reduced by the umask.
    if (::fchmod(file.get(), mode & 07777) != 0) return fail(lastError());
    if (!writeAll(file.get(), contents)) return fail(lastError());
    // The data must reach the disk before the rename; otherwise a crash could leave the target's
    // name on an incomplete file.
    if (::fsync(file.get()) != 0) return fail(lastError());
    if (file.close() != 0) return fail(lastError());
    if (::renameat(directory.get(), temporary.c_str(), directory.get(), name.c_str()) != 0) return fail(lastError());
    // The rename is done; syncing the directory only makes it durable sooner, so its failure is not
    // reported as a failed write.
    ::fsync(directory.get());
    return {};
}

// Tries the deepest directory first and climbs only on ENOENT. For /a/b/c with only /a present,
// creating c fails, the recursive call creates b, and the second attempt creates c.
std::error_code LinuxFileSystem::createDirectories(const fs::path& path, mode_t mode) {
    const fs::path target = withoutTrailingSeparator(path);
    if (target.empty()) return {};
    if (makeDirectory(target, mode) == 0) return {};
    // A directory that already exists is a success and keeps its mode; any other kind of entry is
    // an error.
    if (errno == EEXIST) return isDirectory(target) ? std::error_code{} : errnoError(EEXIST);
    if (errno != ENOENT) return lastError();
    const fs::path parent = target.parent_path();
    // Ends the recursion when there is no higher directory left to create.
    if (parent.empty() || parent == target) return errnoError(ENOENT);
    if (auto error = createDirectories(parent, mode)) return error;
    if (makeDirectory(target, mode) == 0) return {};
    // Another process may have created the directory since the first attempt.
    if (errno == EEXIST && isDirectory(target)) return {};
    return lastError();
}

// A dangling symbolic link counts as absent, and so does a path that cannot be examined, for
// example for lack of permission.
bool LinuxFileSystem::exists(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::error_code LinuxFileSystem::removeFile(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return lastError();
    return {};
}

// A symbolic link named by the path is itself removed and its target left alone, even when written
// with a trailing slash. A missing tree is reported as an error, unlike entries that vanish deeper
// down.
std::error_code LinuxFileSystem::removeTree(const fs::path& path) {
    const fs::path target = withoutTrailingSeparator(path);
    const std::string name = target.filename().string();
    if (!isPlainName(name)) return errnoError(EINVAL);
    Descriptor parent(::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return lastError();
    return removeEntryAt(parent.get(), name.c_str());
}

std::vector<DirectoryEntry> LinuxFileSystem::listDirectory(const fs::path& path, std::error_code& error) {
    error.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = lastError();
        return {};
    }
    // On success the stream owns fd, which stays usable for statx until closedir; on failure fd
    // still has to be closed here.
    DIR* directory = ::fdopendir(fd);
    if (directory == nullptr) {
        error = lastError();
        ::close(fd);
        return {};
    }
    std::vector<DirectoryEntry> entries;
    while (true) {
        // Reset each round, because a vanished entry leaves ENOENT behind, which would make the
        // end of the listing look like a failure.
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) {
            if (errno != 0) error = lastError();
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        struct statx info {};
        if (::statx(fd, entry->d_name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MTIME | STATX_BTIME, &info) != 0) {
            if (errno == ENOENT) continue;  // removed since it was listed
            error = lastError();
            break;
        }
        // Not every file system records a creation time; the mask says whether it was supplied,
        // and the modification time takes its place if not.
        const auto& time = (info.stx_mask & STATX_BTIME) != 0 ? info.stx_btime : info.stx_mtime;
        entries.push_back({std::string(name), name.front() == '.', kindOf(info.stx_mode),
                           toTimestamp(time.tv_sec, time.tv_nsec)});
    }
    ::closedir(directory);
    // A listing cut short by an error is dropped, so callers never get a partial one.
    if (error) return {};
    // readdir promises no order. Names compare by bytes, so "B" comes before "a".
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return entries;
}

// Describes a symbolic link itself, not its target. A missing path is a normal answer: a default
// FileStatus with no error set.
FileStatus LinuxFileSystem::status(const fs::path& path, std::error_code& error) {
    error.clear();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        const auto failure = lastError();
        if (!isMissing(failure)) error = failure;
        return {};
    }
    return {true,
            kindOf(info.st_mode),
            static_cast<std::uint64_t>(info.st_size),
            toTimestamp(info.st_mtim.tv_sec, info.st_mtim.tv_nsec),
            info.st_uid,
            static_cast<mode_t>(info.st_mode & 07777)};
}

std::error_code LinuxFileSystem::setMode(const fs::path& path, mode_t mode) {
    if (::fchmodat(AT_FDCWD, path.c_str(), mode & 07777, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
    return {};
}

// --- FakeFileSystem ---

FakeFileSystem::FakeFileSystem(fs::path baseDirectory) : baseDirectory_(std::move(baseDirectory)) {}

// Only relative paths are placed under the base directory; an absolute path is used as given,
// apart from normalising.
fs::path FakeFileSystem::resolve(const fs::path& path) const {
    return (path.is_absolute() ? path : baseDirectory_ / path).lexically_normal();
}

// An empty path makes the injection apply to every path. Injections stay until cleared, and the
// earliest match in the list wins.
void FakeFileSystem::injectError(FileOperation operation, const fs::path& path, int errnoValue) {
    std::lock_guard guard(mutex_);
    injections_.push_back({operation, path.empty() ? fs::path() : withoutTrailingSeparator(resolve(path)), errnoValue});
}

void FakeFileSystem::clearInjectedErrors() {
    std::lock_guard guard(mutex_);
    injections_.clear();
}

std::error_code FakeFileSystem::injected(FileOperation operation, const fs::path& resolvedPath) const {
    const fs::path target = withoutTrailingSeparator(resolvedPath);
    std::lock_guard guard(mutex_);
    for (const auto& injection : injections_) {
        if (injection.operation != operation) continue;
        if (injection.path.empty()) return errnoError(injection.errnoValue);
        // Compares whole components, so an injection on "/base/a" also covers "/base/a/b" but not
        // "/base/ab".
        const auto [end, _] = std::mismatch(injection.path.begin(), injection.path.end(), target.begin(), target.end());
        if (end == injection.path.end()) return errnoError(injection.errnoValue);
    }
    return {};
}

Bytes FakeFileSystem::readFile(const fs::path& path, std::size_t sizeCap, std::error_code& error) {
    const auto resolved = resolve(path);
    // The assignment also clears the caller's error when nothing is injected.
    if ((error = injected(FileOperation::readFile, resolved))) return {};
    return real_.readFile(resolved, sizeCap, error);
}

std::error_code FakeFileSystem::writeAtomically(const fs::path& path, std::string_view contents, mode_t mode) {
    const auto resolved = resolve(path);
    // An injected error returns before the inner file system is called, so nothing on disk has
    // changed.
    if (auto error = injected(FileOperation::writeAtomically, resolved)) return error;
    return real_.writeAtomically(resolved, contents, mode);
}

std::error_code FakeFileSystem::createDirectories(const fs::path& path, mode_t mode) {
    const auto resolved = resolve(path);
    if (auto error = injected(FileOperation::createDirectories, resolved)) return error;
    return real_.createDirectories(resolved, mode);
}

bool FakeFileSystem::exists(const fs::path& path) {
    const auto resolved = resolve(path);
    // With no error to hand back, an injected failure can only show as absence.
    if (injected(FileOperation::exists, resolved)) return false;
    return real_.exists(resolved);
}

std::error_code FakeFileSystem::removeFile(const fs::path& path) {
    const auto resolved = resolve(path);
    if (auto error = injected(FileOperation::removeFile, resolved)) return error;
    return real_.removeFile(resolved);
}

std::error_code FakeFileSystem::removeTree(const fs::path& path) {
    const auto resolved = resolve(path);
    if (auto error = injected(FileOperation::removeTree, resolved)) return error;
    return real_.removeTree(resolved);
}

std::vector<DirectoryEntry> FakeFileSystem::listDirectory(const fs::path& path, std::error_code& error) {
    const auto resolved = resolve(path);
    if ((error = injected(FileOperation::listDirectory, resolved))) return {};
    return real_.listDirectory(resolved, error);
}

FileStatus FakeFileSystem::status(const fs::path& path, std::error_code& error) {
    const auto resolved = resolve(path);
    // An injected ENOENT reaches the caller as an error, whereas LinuxFileSystem::status reports a
    // missing path without one.
    if ((error = injected(FileOperation::status, resolved))) return {};
    return real_.status(resolved, error);
}

std::error_code FakeFileSystem::setMode(const fs::path& path, mode_t mode) {
    const auto resolved = resolve(path);
    if (auto error = injected(FileOperation::setMode, resolved)) return error;
    return real_.setMode(resolved, mode);
}

}  // namespace corvagate::platform

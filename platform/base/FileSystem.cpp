/*
 * Wraps the Linux calls that read, replace, list, lock and remove files, by path or relative to an
 * open Directory. A read passes from an opened descriptor through checkOpenFile to readOpenFile,
 * which hands back the bytes with the file's identity and descriptor. A write ends in
 * writeReplacing, which fills a hidden temporary and renames it over the target. Failures travel
 * as std::error_code, mostly built from errno, so errno has to be taken before another call can
 * overwrite it. FileDescriptor objects close what they hold on early returns.
 */
#include "platform/base/FileSystem.hpp"
#include "platform/base/DescriptorWrite.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <utility>

namespace corvagate::platform {

namespace fs = std::filesystem;

namespace {

// Covers failures found by this code's own checks, which no system call reports. Error codes
// compare categories by address, so two codes are equal only when they share the instance that
// fileSystemCategory hands out.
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

std::error_code errnoError(int value) { return {value, std::system_category()}; }
// Has to run right after the failed call: a close or unlink in between may replace errno.
std::error_code lastError() { return errnoError(errno); }

using Descriptor = FileDescriptor;

// Closes now and reports the close error, which for a written file can be the write's.
int closeNow(FileDescriptor& descriptor) { return ::close(descriptor.release()); }

Timestamp toTimestamp(std::int64_t seconds, std::int64_t nanoseconds) {
    return Timestamp{std::chrono::duration_cast<Timestamp::duration>(std::chrono::seconds{seconds} +
                                                                     std::chrono::nanoseconds{nanoseconds})};
}

// symbolicLink can only come out when the mode was read without following links, as lstat does; a
// followed link shows its target's kind.
FileKind kindOf(mode_t mode) {
    if (S_ISREG(mode)) return FileKind::regular;
    if (S_ISDIR(mode)) return FileKind::directory;
    if (S_ISLNK(mode)) return FileKind::symbolicLink;
    return FileKind::other;
}

// "a/b/" names "a/b"; the file name part must be a real name.
fs::path withoutTrailingSeparator(const fs::path& path) {
    // Normalizing "a/b/" keeps the slash and leaves an empty filename, so the parent, "a/b", is
    // taken. "/" has no filename either but is its own root path and stays as it is. The work is
    // on text alone: nothing on disk is looked up.
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

fs::path directoryOf(const fs::path& path) {
    fs::path parent = path.parent_path();
    // A bare "x" has an empty parent, which open would refuse; "." names the working directory
    // that "x" is relative to.
    return parent.empty() ? fs::path(".") : parent;
}

bool isPlainName(const fs::path& name) { return !name.empty() && name != "." && name != ".."; }

// mkdir that, when running as root, hands the new directory to the owner of its parent: a root
// program creating the shared container under a user's home must not leave it root-owned and
// unusable by that user's programs. Works on descriptors so no path can be swapped in between.
// Returns 0 or -1 with errno set, like mkdir.
int makeDirectory(const fs::path& target, mode_t mode) {
    if (::geteuid() != 0) return ::mkdir(target.c_str(), mode);
    const fs::path name = target.filename();
    // A path ending in "..", "." or the root names no new entry to create under a parent, so mkdir
    // itself decides which error that gives.
    if (!isPlainName(name)) return ::mkdir(target.c_str(), mode);
    const int parentFd = ::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parentFd < 0) return -1;
    int result = ::mkdirat(parentFd, name.c_str(), mode);
    if (result == 0) {
        struct stat parentInfo {};
        // Opened without following a link, so the ownership change below acts on the directory
        // entry found under this name, not on whatever a link there points to.
        const int childFd = ::openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (childFd >= 0) {
            if (::fstat(parentFd, &parentInfo) == 0 && parentInfo.st_uid != 0) {
                if (::fchown(childFd, parentInfo.st_uid, parentInfo.st_gid) != 0) result = -1;
            }
            // close may set errno, and the caller reads errno to learn why -1 came back, so it is
            // kept across both closes.
            const int saved = errno;
            ::close(childFd);
            errno = saved;
        }
    }
    const int saved = errno;
    ::close(parentFd);
    errno = saved;
    return result;
}

// Keeps a temporary's name within NAME_MAX however long the target's name is.
constexpr std::size_t temporaryNameLength = 200;

std::string temporaryName(const std::string& targetName) {
    std::uint64_t random = 0;
    // Random bits make a clash with another writer's temporary unlikely. If the kernel gives fewer
    // than 8 bytes, the process id mixed with the clock stands in; uniqueness doesn't rest on
    // either, since the file is opened with O_EXCL and a taken name is retried.
    if (::getrandom(&random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        const auto pid = static_cast<std::uint64_t>(::getpid());
        const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        random = (pid * std::uint64_t{0x9e3779b97f4a7c15}) ^ now;
    }
    // ".tmp-" takes 5 characters, the number 16 and the terminator 1, so 22 of the 24 are used.
    // The full name is at most 1 + 200 + 21 = 222 bytes, below the 255 of NAME_MAX.
    // isAtomicWriteTemporary recognizes this exact shape, so the two must change together.
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".tmp-%016llx", static_cast<unsigned long long>(random));
    return "." + targetName.substr(0, temporaryNameLength) + suffix;
}

std::error_code removeEntryAt(int directoryFd, const char* name);

std::error_code removeContentsOf(int directoryFd) {
    // Names are collected first: removing while reading leaves readdir's view unspecified.
    const int listingFd = ::dup(directoryFd);
    // closedir closes the descriptor given to fdopendir. Listing through a duplicate leaves
    // directoryFd open for the removals that follow.
    if (listingFd < 0) return lastError();
    DIR* directory = ::fdopendir(listingFd);
    if (directory == nullptr) {
        const auto error = lastError();
        ::close(listingFd);
        return error;
    }
    // The duplicate shares the position of a descriptor that may have been read before.
    ::rewinddir(directory);
    std::vector<std::string> names;
    // readdir returns null both at the end and on failure; only an errno that was cleared
    // beforehand tells them apart. It is saved before closedir can change it, and a failed listing
    // removes nothing.
    errno = 0;
    while (const dirent* entry = ::readdir(directory)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int readError = errno;
    ::closedir(directory);
    if (readError != 0) return errnoError(readError);
    for (const auto& name : names) {
        // An entry that vanished since the listing is already what was wanted, so it doesn't stop
        // the removal. Any other error does, with the entries before it already gone.
        if (auto error = removeEntryAt(directoryFd, name.c_str()); error && !isMissing(error)) return error;
    }
    return {};
}

std::error_code removeEntryAt(int directoryFd, const char* name) {
    // Unlinking is tried before anything is known about the entry. A symlink is thereby removed as
    // a link, and its target is never entered.
    if (::unlinkat(directoryFd, name, 0) == 0) return {};
    const int unlinkError = errno;
    // Linux answers EISDIR for a directory, POSIX allows EPERM. EPERM can also mean a file that
    // may not be removed, so the open below has to settle which it is.
    if (unlinkError != EISDIR && unlinkError != EPERM) return errnoError(unlinkError);
    Descriptor child(::openat(directoryFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // ENOTDIR means the entry was no directory after all, so the EPERM from the unlink is the true
    // reason and is the one reported.
    if (!child.valid()) return errno == ENOTDIR ? errnoError(unlinkError) : lastError();
    // Recursion through removeContentsOf keeps one descriptor open for each level of depth. The
    // directory can be removed only once it is empty, hence this order.
    if (auto error = removeContentsOf(child.get())) return error;
    if (::unlinkat(directoryFd, name, AT_REMOVEDIR) != 0) return lastError();
    return {};
}

bool isDirectory(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A fresh buffer this large is faulted in 2 MiB at a time where the kernel can: in small pages a
// 40 MB document takes 10,000 faults, which on some machines (virtual ones above all, at some 20 µs
// a fault) cost far more than reading and decoding it. The allocator maps blocks this large on their
// own and unmaps them when freed, so the advice never reaches memory it hands out again.
constexpr std::size_t hugePageBufferMinimum = std::size_t{32} << 20;

void adviseHugePages(std::uint8_t* data, std::size_t length) {
    constexpr std::uintptr_t hugePage = std::uintptr_t{2} << 20;
    const auto address = reinterpret_cast<std::uintptr_t>(data);
    // Rounds the start up and the end down to 2 MiB bounds, so only whole huge pages inside the
    // buffer are advised. A buffer starting at 1 MiB and 32 MiB long ends at 33 MiB: the advice
    // covers 2 to 32 MiB. When no whole page fits, last is not above first and nothing is called.
    const std::uintptr_t first = (address + hugePage - 1) & ~(hugePage - 1);
    const std::uintptr_t last = (address + length) & ~(hugePage - 1);
    // Only advice: where it is refused the pages are faulted in as before.
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

// The read rules' checks of an opened file: a regular file within the cap. Its status is left in `info`.
bool checkOpenFile(const Descriptor& file, std::size_t sizeCap, struct stat& info, std::error_code& error) {
    // The status comes from the open descriptor, so it describes the very file that is read next,
    // even if the path has been renamed or replaced since.
    if (::fstat(file.get(), &info) != 0) {
        error = lastError();
        return false;
    }
    if (!S_ISREG(info.st_mode)) {
        error = FileSystemErrc::notRegularFile;
        return false;
    }
    // A file of exactly sizeCap bytes passes. The sign is tested first because a negative size
    // would turn into a huge unsigned one.
    if (info.st_size < 0 || static_cast<std::uint64_t>(info.st_size) > sizeCap) {
        error = FileSystemErrc::fileTooLarge;
        return false;
    }
    return true;
}

// The whole of an opened file under the read rules; `file` is kept in the result. The bytes are read
// into `buffer` when it has room for them.
FileContents readOpenFile(Descriptor file, std::size_t sizeCap, std::error_code& error, Bytes buffer = {}) {
    struct stat info {};
    if (!checkOpenFile(file, sizeCap, info, error)) return FileContents{};
    const auto size = static_cast<std::size_t>(info.st_size);
    // The buffer is taken for its capacity; its old contents are overwritten by the reads or cut
    // off at the end.
    Bytes bytes = std::move(buffer);
    if (size > bytes.capacity()) {
        // A file that grew a little should fit the next time too; what the buffer held is not kept.
        bytes = Bytes{};
        // One eighth of spare room: an 800-byte file under a cap of 1,000 reserves 900, a 950-byte
        // one stops at 1,000. The old block is freed before the new one is requested, so the two
        // are never held together.
        bytes.reserve(std::min(sizeCap, size + size / 8));
        // The advice must come before the resize below, which zeroes the memory and so touches its
        // pages; pages already faulted in small would gain nothing at that point.
        if (bytes.capacity() >= hugePageBufferMinimum) adviseHugePages(bytes.data(), bytes.capacity());
    }
    // Only what the buffer has not held before is zeroed.
    bytes.resize(size);
    std::size_t used = 0;
    while (true) {
        // The file may grow while it is read: read one byte past the cap at most to notice. A full
        // buffer is usually the end, told by a one-byte read before the buffer grows: doubling
        // first would touch megabytes of fresh memory for every document read.
        if (used == bytes.size()) {
            // A file that reports size 0 starts here with an empty buffer, so its first byte also
            // arrives through this one-byte read. For a file that didn't change, the read returns
            // 0 and the buffer never grows.
            std::uint8_t next = 0;
            const ssize_t count = ::read(file.get(), &next, 1);
            if (count < 0) {
                if (errno == EINTR) continue;
                error = lastError();
                return FileContents{};
            }
            if (count == 0) break;
            if (used + 1 > sizeCap) {
                error = FileSystemErrc::fileTooLarge;
                return FileContents{};
            }
            // The floor of 4,096 is needed for an empty buffer, where doubling gives 0. The byte
            // already read is stored only after the resize has made room for it.
            bytes.resize(std::min(sizeCap + 1, std::max<std::size_t>(bytes.size() * 2, 4096)));
            bytes[used++] = next;
            continue;
        }
        const ssize_t count = ::read(file.get(), bytes.data() + used, bytes.size() - used);
        if (count < 0) {
            if (errno == EINTR) continue;
            error = lastError();
            return FileContents{};
        }
        if (count == 0) break;
        used += static_cast<std::size_t>(count);
    }
    // A file that shrank ends early, leaving zeroed or old bytes behind the data: 100 bytes
    // expected and 60 read leaves 40 to cut off.
    bytes.resize(used);
    // This identity dates from before the first read. If the file is rewritten at the same length
    // meanwhile, a later look at its times can still show that it is no longer the state recorded
    // here.
    FileIdentity identity = fileIdentityOf(info);
    // The identity of what was read: a file that grew while it was read has a new size and times.
    if (used != static_cast<std::size_t>(info.st_size) && ::fstat(file.get(), &info) == 0)
        identity = fileIdentityOf(info);
    return FileContents{std::move(bytes), identity, std::move(file)};
}

// The atomic replace inside an open directory: a new hidden file, given to the directory's owner
// when root writes, its mode set, filled, then renamed over the name. Removed again on any failure.
// The pieces in runs of about piecesWrittenRunBytes, each told once it is written.
bool writeTelling(int fd, std::span<const std::string_view> pieces, const PiecesWritten& written) {
    for (std::size_t first = 0; first < pieces.size();) {
        // A run takes its first piece whatever its size, so the loop advances even when one piece
        // exceeds the limit. Further pieces join while the run is still below it, so a run may
        // overshoot by part of its last piece.
        std::size_t end = first;
        std::size_t bytes = 0;
        while (end < pieces.size() && (end == first || bytes < piecesWrittenRunBytes)) bytes += pieces[end++].size();
        const auto run = pieces.subspan(first, end - first);
        if (!writeAll(fd, run)) return false;
        // The callback runs before the rename: the run has been written to the temporary, but the
        // target still has its old contents, and a later failure discards what was told here.
        written(run);
        first = end;
    }
    return true;
}

std::error_code writeReplacing(int directoryFd, const std::string& name, std::span<const std::string_view> contents,
                               mode_t mode, Durability durability, const PiecesWritten& written = {}) {
    std::string temporary;
    Descriptor file;
    // Only a name already in use is worth another try with a new random number; another error,
    // such as a full disk or missing permission, would just repeat.
    for (int attempt = 0; attempt < 8 && !file.valid(); ++attempt) {
        temporary = temporaryName(name);
        file = Descriptor(
            ::openat(directoryFd, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file.valid() && errno != EEXIST) return lastError();
    }
    if (!file.valid()) return errnoError(EEXIST);

    // The argument is evaluated before the body runs, so lastError() reads errno before unlinkat
    // can change it. The open descriptor is closed when writeReplacing returns.
    auto fail = [&](std::error_code error) {
        ::unlinkat(directoryFd, temporary.c_str(), 0);
        return error;
    };

    if (::geteuid() == 0) {
        struct stat directoryInfo {};
        if (::fstat(directoryFd, &directoryInfo) != 0) return fail(lastError());
        // Ownership is changed before the mode because chown may clear the set-user-ID and
        // set-group-ID bits, which the fchmod below then sets as asked.
        if (directoryInfo.st_uid != 0 && ::fchown(file.get(), directoryInfo.st_uid, directoryInfo.st_gid) != 0) {
            return fail(lastError());
        }
    }
    // The temporary is created 0600, so nobody else can open it before it has its owner. fchmod
    // ignores the umask, so the file gets exactly the permission bits requested.
    if (::fchmod(file.get(), mode & 07777) != 0) return fail(lastError());
    if (!(written ? writeTelling(file.get(), contents, written) : writeAll(file.get(), contents)))
        return fail(lastError());
    // The data must reach the disk before the rename does; otherwise a power loss could leave the
    // target's name on an empty or partial file.
    if (durability == Durability::durable && ::fsync(file.get()) != 0) return fail(lastError());
    // Closed before the rename so that an error reported only at close still leaves the old file
    // in place. closeNow gives up ownership first, so the destructor doesn't close the number
    // again.
    if (closeNow(file) != 0) return fail(lastError());
    // rename swaps the name in one step: a reader opening it gets the whole old file or the whole
    // new one. A symlink under that name is replaced itself, not followed.
    if (::renameat(directoryFd, temporary.c_str(), directoryFd, name.c_str()) != 0) return fail(lastError());
    // The rename is done; syncing the directory only makes it durable sooner, so its failure is not
    // reported as a failed write.
    if (durability == Durability::durable) ::fsync(directoryFd);
    return {};
}

// O_DIRECTORY|O_NOFOLLOW reports a symlink as ENOTDIR, which would read as "missing": tell them apart.
std::error_code directoryOpenError(int openError, int parentFd, const char* name) {
    struct stat info {};
    if (openError == ENOTDIR && ::fstatat(parentFd, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(info.st_mode)) {
        return errnoError(ELOOP);
    }
    return errnoError(openError);
}

Directory directoryFrom(Descriptor descriptor, fs::path path, std::error_code& error) {
    struct stat info {};
    // Owner, group, mode, device and inode are a snapshot taken at opening. A change of owner has
    // to happen before this call to be seen in the Directory, as openDirectoryAt arranges.
    if (::fstat(descriptor.get(), &info) != 0) {
        error = lastError();
        return {};
    }
    return Directory(std::move(descriptor), std::move(path), info.st_uid, info.st_gid,
                     static_cast<mode_t>(info.st_mode & 07777), static_cast<std::uint64_t>(info.st_dev),
                     static_cast<std::uint64_t>(info.st_ino));
}

// A slash or ".." would lead out of the directory the name is meant for. A NUL would cut the name
// short at the system call: "a", NUL, "b" would open "a".
bool isPlainComponent(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
           name.find('\0') == std::string_view::npos;
}

// The file opened for reading under the read rules, relative to the directory; invalid on failure.
Descriptor openForReading(const Directory& directory, std::string_view name, std::error_code& error) {
    error.clear();
    if (!isPlainComponent(name)) {
        error = errnoError(EINVAL);
        return {};
    }
    const std::string component(name);
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the
    // regular-file check then turns it away. For regular files the flag changes nothing.
    Descriptor file(
        ::openat(directory.descriptor(), component.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) error = lastError();
    return file;
}

// The entries of an open directory (read through a descriptor of its own, so the caller's stays usable).
std::vector<DirectoryEntry> listEntries(int directoryFd, std::error_code& error) {
    error.clear();
    const int fd = ::dup(directoryFd);
    if (fd < 0) {
        error = lastError();
        return {};
    }
    DIR* directory = ::fdopendir(fd);
    if (directory == nullptr) {
        error = lastError();
        ::close(fd);
        return {};
    }
    ::rewinddir(directory);
    std::vector<DirectoryEntry> entries;
    while (true) {
        // Cleared before each readdir, not once before the loop, because statx sets errno for an
        // entry that has vanished and the next end of listing would look like a failure.
        errno = 0;
        const dirent* entry = ::readdir(directory);
        if (entry == nullptr) {
            if (errno != 0) error = lastError();
            break;
        }
        const std::string_view name(entry->d_name);
        if (name == "." || name == "..") continue;
        struct statx info {};
        // Looks the name up relative to the listing's own descriptor, which stays valid until
        // closedir. Links are not followed, so a link to a directory is listed as a link.
        if (::statx(fd, entry->d_name, AT_SYMLINK_NOFOLLOW, STATX_TYPE | STATX_MTIME | STATX_BTIME, &info) != 0) {
            if (errno == ENOENT) continue;  // removed since it was listed
            error = lastError();
            break;
        }
        // Not every file system records a creation time; the mask says whether this one did, and
        // the modification time takes its place otherwise.
        const auto& time = (info.stx_mask & STATX_BTIME) != 0 ? info.stx_btime : info.stx_mtime;
        entries.push_back(
            {std::string(name), name.front() == '.', kindOf(info.stx_mode), toTimestamp(time.tv_sec, time.tv_nsec)});
    }
    ::closedir(directory);
    // A listing that broke off is returned empty, so a caller can't mistake part of a directory
    // for the whole.
    if (error) return {};
    // readdir promises no order. Sorting by bytes makes the result repeatable, with "Zeta" before
    // "alpha".
    std::sort(entries.begin(), entries.end(),
              [](const DirectoryEntry& a, const DirectoryEntry& b) { return a.name < b.name; });
    return entries;
}

}  // namespace

// Device and inode tell which file it is, size and times which state of it. The change time is
// included because a program can set the modification time back but not, by the same call, the
// change time.
FileIdentity fileIdentityOf(const struct stat& info) {
    return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
            static_cast<std::uint64_t>(info.st_size), toTimestamp(info.st_mtim.tv_sec, info.st_mtim.tv_nsec),
            toTimestamp(info.st_ctim.tv_sec, info.st_ctim.tv_nsec)};
}

bool writeAll(int fd, std::string_view contents) {
    return writeAll(fd, std::span<const std::string_view>(&contents, 1));
}

bool writeAll(int fd, std::span<const std::string_view> pieces) {
    // At most IOV_MAX pieces a call; a short write resumes inside the piece where it stopped.
    constexpr std::size_t batch = IOV_MAX;
    iovec vectors[batch];
    std::size_t next = 0;
    std::size_t offset = 0;  // bytes of pieces[next] already written
    while (next < pieces.size()) {
        std::size_t count = 0;
        for (std::size_t i = next; i < pieces.size() && count < batch; ++i) {
            // The offset applies only to the piece where the last call stopped. Empty pieces take
            // no slot in the batch, so a long stretch of them can't fill it.
            const std::size_t skip = i == next ? offset : 0;
            if (pieces[i].size() == skip) continue;
            vectors[count].iov_base = const_cast<char*>(pieces[i].data() + skip);
            vectors[count].iov_len = pieces[i].size() - skip;
            ++count;
        }
        // Only empty pieces are left; calling writev with nothing to write would not move next
        // forward.
        if (count == 0) return true;
        const ssize_t result = ::writev(fd, vectors, static_cast<int>(count));
        if (result < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        auto written = static_cast<std::size_t>(result);
        // With "abc", "" and "defg" and 5 bytes written, the loop uses up 3 and 0, stops at the
        // third piece with 2 left, and the next call starts at "fg".
        while (next < pieces.size() && written >= pieces[next].size() - offset) {
            written -= pieces[next].size() - offset;
            offset = 0;
            ++next;
        }
        offset += written;
    }
    return true;
}

const std::error_category& fileSystemCategory() {
    // Never destroyed: errors are made on threads that may outlast the program's static objects.
    static const auto* const category = new FileSystemCategory;
    return *category;
}

std::error_code make_error_code(FileSystemErrc error) { return {static_cast<int>(error), fileSystemCategory()}; }

// ENOTDIR counts as missing because "a/b" can't exist while "a" is a file. The comparison with
// std::errc works for errno values since the system category maps them to the portable conditions.
bool isMissing(const std::error_code& error) {
    return error == std::errc::no_such_file_or_directory || error == std::errc::not_a_directory;
}

// For "settings.json" the prefix ".settings.json.tmp-" has 19 characters, so a match is 35 long
// and ends in 16 lowercase hex digits. Targets that agree in their first 200 bytes share the same
// pattern.
bool isAtomicWriteTemporary(std::string_view targetName, std::string_view candidate) {
    const std::string prefix = "." + std::string(targetName.substr(0, temporaryNameLength)) + ".tmp-";
    if (candidate.size() != prefix.size() + 16 || !candidate.starts_with(prefix)) return false;
    return std::all_of(candidate.begin() + static_cast<std::ptrdiff_t>(prefix.size()), candidate.end(),
                       [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

FileContents FileSystem::openFileAt(const Directory& directory, std::string_view name, std::size_t sizeCap,
                                    std::error_code& error) {
    // Works through readFileAt alone: the whole file is read and the bytes dropped, leaving
    // identity and descriptor. The LinuxFileSystem version makes the same checks without reading.
    FileContents contents = readFileAt(directory, name, sizeCap, error);
    contents.bytes = Bytes{};
    return contents;
}

std::size_t FileSystem::readOpenFileChunk(const FileDescriptor& file, std::uint64_t offset,
                                          std::span<std::uint8_t> into, std::error_code& error) {
    error.clear();
    while (true) {
        // pread takes its own offset and leaves the file position alone, so it doesn't matter what
        // was read through the descriptor before. Fewer bytes than asked for may come back; 0
        // without an error means the end of the file, or an empty span.
        const ssize_t count = ::pread(file.get(), into.data(), into.size(), static_cast<off_t>(offset));
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) {
            error = lastError();
            return 0;
        }
    }
}

FileIdentity FileSystem::identityOfOpenFile(const FileDescriptor& file, std::error_code& error) {
    error.clear();
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        error = lastError();
        return {};
    }
    return fileIdentityOf(info);
}

std::error_code FileSystem::writePiecesAtomicallyAt(const Directory& directory, std::string_view name,
                                                    std::span<const std::string_view> pieces, mode_t mode,
                                                    Durability durability, const PiecesWritten& written) {
    // Joins the pieces and goes through writeAtomicallyAt, so the callback comes once, after the
    // write has succeeded. LinuxFileSystem routes the two methods the other way round, with the
    // pieces version doing the work; a class that takes this version must write in
    // writeAtomicallyAt itself.
    std::string contents;
    std::size_t size = 0;
    for (const std::string_view piece : pieces) size += piece.size();
    contents.reserve(size);
    for (const std::string_view piece : pieces) contents += piece;
    if (auto error = writeAtomicallyAt(directory, name, contents, mode, durability)) return error;
    if (written) written(pieces);
    return {};
}

LinuxFileSystem& LinuxFileSystem::shared() {
    // Allocated once and not deleted, so code that runs while static objects are being destroyed
    // can still use the reference.
    static LinuxFileSystem* fileSystem = new LinuxFileSystem;
    return *fileSystem;
}

Bytes LinuxFileSystem::readFile(const fs::path& path, std::size_t sizeCap, std::error_code& error) {
    error.clear();
    Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!file.valid()) {
        error = lastError();
        return {};
    }
    return readOpenFile(std::move(file), sizeCap, error).bytes;
}

std::error_code LinuxFileSystem::writeAtomically(const fs::path& path, std::string_view contents, mode_t mode) {
    const fs::path target = withoutTrailingSeparator(path);
    const std::string name = target.filename().string();
    // An empty path, "/", "." and ".." leave no file name to write to and end here. "a/.."
    // normalizes to "." and is refused as well.
    if (!isPlainName(name)) return errnoError(EINVAL);
    std::error_code error;
    // openDirectory refuses a symlink as the last part of the parent path, so writing "link/file"
    // fails with ELOOP instead of writing where the link points.
    const Directory directory = openDirectory(directoryOf(target), error);
    if (error) return error;
    return writeAtomicallyAt(directory, name, contents, mode, Durability::durable);
}

std::error_code LinuxFileSystem::createDirectories(const fs::path& path, mode_t mode) {
    const fs::path target = withoutTrailingSeparator(path);
    if (target.empty()) return {};
    // The full path is tried first and parents only on ENOENT. For "a/b/c" with just "a" present,
    // the first mkdir fails, the recursion creates "a/b", and the second mkdir below creates "c".
    // Created parents get the same mode.
    if (makeDirectory(target, mode) == 0) return {};
    // An existing directory is success, and a link to one counts since isDirectory follows links;
    // a file of that name stays an error.
    if (errno == EEXIST) return isDirectory(target) ? std::error_code{} : errnoError(EEXIST);
    if (errno != ENOENT) return lastError();
    const fs::path parent = target.parent_path();
    // Ends the recursion where no parent is left to create, as for a bare name or the root.
    if (parent.empty() || parent == target) return errnoError(ENOENT);
    if (auto error = createDirectories(parent, mode)) return error;
    if (makeDirectory(target, mode) == 0) return {};
    // Another program may have created the directory between the two attempts, which serves as
    // well.
    if (errno == EEXIST && isDirectory(target)) return {};
    return lastError();
}

bool LinuxFileSystem::exists(const fs::path& path) {
    struct stat info {};
    // Follows links, so a dangling link doesn't exist. Any failure gives false, including a
    // directory that may not be searched.
    return ::stat(path.c_str(), &info) == 0;
}

std::error_code LinuxFileSystem::removeFile(const fs::path& path) {
    if (::unlink(path.c_str()) != 0) return lastError();
    return {};
}

std::error_code LinuxFileSystem::removeTree(const fs::path& path) {
    const fs::path target = withoutTrailingSeparator(path);
    const std::string name = target.filename().string();
    if (!isPlainName(name)) return errnoError(EINVAL);
    Descriptor parent(::open(directoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent.valid()) return lastError();
    // Links in the parent path are followed, but the last name is not: a link there is removed
    // itself. A missing target is reported as an error, unlike entries that vanish further down.
    return removeEntryAt(parent.get(), name.c_str());
}

std::vector<DirectoryEntry> LinuxFileSystem::listDirectory(const fs::path& path, std::error_code& error) {
    error.clear();
    // Without O_NOFOLLOW, so a link to a directory can be listed, whereas openDirectory refuses
    // it.
    const Descriptor directory(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!directory.valid()) {
        error = lastError();
        return {};
    }
    return listEntries(directory.get(), error);
}

FileStatus LinuxFileSystem::status(const fs::path& path, std::error_code& error) {
    error.clear();
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        const auto failure = lastError();
        // A missing file is an answer, not a failure: the default FileStatus comes back with no
        // error. A caller has to check the error as well before taking the file to be absent.
        if (!isMissing(failure)) error = failure;
        return {};
    }
    return {true,
            kindOf(info.st_mode),
            static_cast<std::uint64_t>(info.st_size),
            toTimestamp(info.st_mtim.tv_sec, info.st_mtim.tv_nsec),
            info.st_uid,
            static_cast<mode_t>(info.st_mode & 07777),
            static_cast<std::uint64_t>(info.st_dev),
            static_cast<std::uint64_t>(info.st_ino)};
}

std::error_code LinuxFileSystem::setMode(const fs::path& path, mode_t mode) {
    // The mask drops the file type bits, so a full st_mode can be passed in. The flag keeps the
    // change from passing through a link to its target.
    if (::fchmodat(AT_FDCWD, path.c_str(), mode & 07777, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
    return {};
}

// ---- Relative to an open directory ----

Directory LinuxFileSystem::openDirectory(const fs::path& path, std::error_code& error) {
    error.clear();
    const fs::path target = withoutTrailingSeparator(path);
    Descriptor descriptor(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!descriptor.valid()) {
        const int openError = errno;
        struct stat info {};
        // A link opened with these flags fails with ENOTDIR, which isMissing would take for an
        // absent directory; ELOOP makes clear that something is there.
        error = openError == ENOTDIR && ::lstat(target.c_str(), &info) == 0 && S_ISLNK(info.st_mode)
                    ? errnoError(ELOOP)
                    : errnoError(openError);
        return {};
    }
    return directoryFrom(std::move(descriptor), target, error);
}

Directory LinuxFileSystem::openDirectoryAt(const Directory& parent, std::string_view name, bool create, mode_t mode,
                                           std::error_code& error) {
    error.clear();
    if (!isPlainComponent(name)) {
        error = errnoError(EINVAL);
        return {};
    }
    const std::string component(name);
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Descriptor descriptor(::openat(parent.descriptor(), component.c_str(), flags));
    // The directory is opened first and created only when absent, so an existing one keeps its
    // owner and mode.
    if (!descriptor.valid() && errno == ENOENT && create) {
        if (::mkdirat(parent.descriptor(), component.c_str(), mode) == 0) {
            descriptor = Descriptor(::openat(parent.descriptor(), component.c_str(), flags));
            // Root hands what it creates in a user's directory to that user, so the user's programs
            // can use it.
            if (descriptor.valid() && ::geteuid() == 0 && parent.owner() != 0 &&
                ::fchown(descriptor.get(), parent.owner(), parent.group()) != 0) {
                error = lastError();
                return {};
            }
        } else if (errno == EEXIST) {
            // Someone else created the name after the first open; theirs is used, and its owner is
            // left as it is.
            descriptor = Descriptor(::openat(parent.descriptor(), component.c_str(), flags));
        } else {
            error = lastError();
            return {};
        }
    }
    if (!descriptor.valid()) {
        // errno is still that of the last openat: assigning to a descriptor that holds nothing
        // closes nothing, so no call came in between.
        error = directoryOpenError(errno, parent.descriptor(), component.c_str());
        return {};
    }
    return directoryFrom(std::move(descriptor), parent.path() / component, error);
}

FileIdentity LinuxFileSystem::identityAt(const Directory& directory, std::string_view name, std::error_code& error) {
    error.clear();
    const std::string component(name);
    struct stat info {};
    // Gets the identity without opening the file, for comparison with one kept from an earlier
    // read. A link is not followed and is rejected below as not regular.
    if (::fstatat(directory.descriptor(), component.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        error = lastError();
        return {};
    }
    if (!S_ISREG(info.st_mode)) {
        error = FileSystemErrc::notRegularFile;
        return {};
    }
    return fileIdentityOf(info);
}

FileContents LinuxFileSystem::readFileAt(const Directory& directory, std::string_view name, std::size_t sizeCap,
                                         std::error_code& error) {
    return readFileAtReusing(directory, name, sizeCap, Bytes{}, error);
}

FileContents LinuxFileSystem::readFileAtReusing(const Directory& directory, std::string_view name, std::size_t sizeCap,
                                                Bytes buffer, std::error_code& error) {
    Descriptor file = openForReading(directory, name, error);
    if (!file.valid()) return {};
    // The buffer travels in by value and comes back as the result's bytes, so a caller reading
    // repeatedly can pass the same memory in again. On failure it is freed with the call.
    return readOpenFile(std::move(file), sizeCap, error, std::move(buffer));
}

FileContents LinuxFileSystem::openFileAt(const Directory& directory, std::string_view name, std::size_t sizeCap,
                                         std::error_code& error) {
    Descriptor file = openForReading(directory, name, error);
    if (!file.valid()) return {};
    struct stat info {};
    if (!checkOpenFile(file, sizeCap, info, error)) return {};
    // The bytes stay empty; the size is in the identity, and the contents can be fetched through
    // the descriptor with readOpenFileChunk.
    return FileContents{Bytes{}, fileIdentityOf(info), std::move(file)};
}

std::error_code LinuxFileSystem::writeAtomicallyAt(const Directory& directory, std::string_view name,
                                                   std::string_view contents, mode_t mode, Durability durability) {
    return writePiecesAtomicallyAt(directory, name, std::span<const std::string_view>(&contents, 1), mode, durability);
}

std::error_code LinuxFileSystem::writePiecesAtomicallyAt(const Directory& directory, std::string_view name,
                                                         std::span<const std::string_view> pieces, mode_t mode,
                                                         Durability durability, const PiecesWritten& written) {
    if (!isPlainComponent(name)) return errnoError(EINVAL);
    return writeReplacing(directory.descriptor(), std::string(name), pieces, mode, durability, written);
}

std::error_code LinuxFileSystem::removeFileAt(const Directory& directory, std::string_view name) {
    if (!isPlainComponent(name)) return errnoError(EINVAL);
    if (::unlinkat(directory.descriptor(), std::string(name).c_str(), 0) != 0) return lastError();
    return {};
}

std::error_code LinuxFileSystem::removeTreeAt(const Directory& parent, std::string_view name, const Directory& opened) {
    if (!isPlainComponent(name)) return errnoError(EINVAL);
    const std::string component(name);
    struct stat named {};
    struct stat held {};
    if (::fstatat(parent.descriptor(), component.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return lastError();
    if (::fstat(opened.descriptor(), &held) != 0) return lastError();
    // Device and inode must match, so the name still belongs to the directory the caller holds
    // open. A link, a file or a newly made directory under that name gives ESTALE before anything
    // is removed.
    if (!S_ISDIR(named.st_mode) || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
        return errnoError(ESTALE);
    }
    if (auto error = removeContentsOf(opened.descriptor())) return error;
    // Only an empty directory goes: one swapped in after the check above loses nothing.
    if (::unlinkat(parent.descriptor(), component.c_str(), AT_REMOVEDIR) != 0) return lastError();
    return {};
}

std::vector<DirectoryEntry> LinuxFileSystem::listDirectoryAt(const Directory& directory, std::error_code& error) {
    return listEntries(directory.descriptor(), error);
}

std::optional<FileLock> LinuxFileSystem::tryLockAt(const Directory& directory, std::string_view name,
                                                   std::error_code& error) {
    error.clear();
    if (!isPlainComponent(name)) {
        error = errnoError(EINVAL);
        return std::nullopt;
    }
    const std::string component(name);
    constexpr int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    // O_EXCL tells whether this call created the file. Only then may root pass it to the
    // directory's owner; an existing lock file keeps the owner it has.
    Descriptor file(::openat(directory.descriptor(), component.c_str(), flags | O_CREAT | O_EXCL, 0600));
    if (file.valid()) {
        if (::geteuid() == 0 && directory.owner() != 0 &&
            ::fchown(file.get(), directory.owner(), directory.group()) != 0) {
            error = lastError();
            ::unlinkat(directory.descriptor(), component.c_str(), 0);
            return std::nullopt;
        }
    } else if (errno == EEXIST) {
        // Opened without O_CREAT, so a file deleted in between gives ENOENT instead of being
        // created without the ownership step.
        file = Descriptor(::openat(directory.descriptor(), component.c_str(), flags));
    }
    if (!file.valid()) {
        error = lastError();
        return std::nullopt;
    }
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) {
        error = lastError();
        return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) {
        error = FileSystemErrc::notRegularFile;
        return std::nullopt;
    }
    // Doesn't wait: a lock held elsewhere comes back as EWOULDBLOCK, and the descriptor is closed
    // on return.
    while (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        error = lastError();
        return std::nullopt;
    }
    // release hands the descriptor over. If both objects kept it, the destructor here would close
    // it and drop the lock just taken.
    return FileLock::adoptLocked(file.release());
}

// ---- FileDescriptor ----

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
    // Without this test, assigning an object to itself would close the descriptor it is meant to
    // keep.
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileDescriptor::~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
}

// After this the caller must close the descriptor; the object holds -1, and its destructor does
// nothing.
int FileDescriptor::release() noexcept { return std::exchange(fd_, -1); }

}  // namespace corvagate::platform

#pragma once

// The file operations the programs need, in the safe forms the shared container calls for:
// bounded reads that never follow a final symlink nor block on a FIFO, atomic replacement through a
// hidden temporary file in the same directory, and tree removal relative to directory descriptors.
// Every failure is a std::error_code: errno values in the system category, plus FileSystemErrc.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/Base64.hpp"
#include "foundation/Dates.hpp"
#include "platform/base/FileLock.hpp"

namespace corvagate::platform {

// Read caps: documents in the shared container, and the small files (listener manifest, bridge
// envelopes, command files).
inline constexpr std::size_t containerDocumentSizeCap = 64u * 1024u * 1024u;
inline constexpr std::size_t manifestSizeCap = 4u * 1024u * 1024u;

enum class FileSystemErrc {
    notRegularFile = 1,  // a directory, FIFO, socket or device where a file is read
    fileTooLarge,        // larger than the read's size cap
};

// Whether a replaced file must survive a crash of the machine: `durable` syncs the file before the
// rename and the directory after it; `replaceOnly` keeps the replacement atomic for readers but
// leaves the flush to the kernel (documents rewritten many times a second).
enum class Durability { durable, replaceOnly };

// Told of each run of pieces once it is in the temporary file, in order: a caller that writes the
// same document elsewhere too writes each run while its bytes are still in the processor's cache.
// After a failure some runs are never told.
using PiecesWritten = std::function<void(std::span<const std::string_view>)>;
// The size of those runs, in bytes (a piece longer than this is a run of its own).
inline constexpr std::size_t piecesWrittenRunBytes = 256 * 1024;

const std::error_category& fileSystemCategory();
std::error_code make_error_code(FileSystemErrc error);

// ENOENT or ENOTDIR: the path names nothing, as opposed to something that cannot be used.
bool isMissing(const std::error_code& error);

// Whether `candidate` is a name that an atomic replace of `targetName` gives its hidden temporary.
bool isAtomicWriteTemporary(std::string_view targetName, std::string_view candidate);

enum class FileKind { regular, directory, symbolicLink, other };

// What lstat reports; a path that names nothing gives exists == false without an error.
struct FileStatus {
    bool exists = false;
    FileKind kind = FileKind::other;
    std::uint64_t size = 0;
    Timestamp modificationTime{};
    uid_t owner = 0;
    mode_t mode = 0;  // permission bits only (07777)
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    friend bool operator==(const FileStatus&, const FileStatus&) = default;
};

struct DirectoryEntry {
    std::string name;
    bool isHidden = false;  // the name starts with "."
    FileKind kind = FileKind::other;
    // Birth time where the file system records one, else the modification time.
    Timestamp creationTime{};

    friend bool operator==(const DirectoryEntry&, const DirectoryEntry&) = default;
};

// What tells one version of a file from another: every writer replaces files by rename, so a new
// version is a new inode, and its times and size change with it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    Timestamp modificationTime{};
    Timestamp changeTime{};

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};
// The identity of what a stat call described.
FileIdentity fileIdentityOf(const struct stat& info);

// An owned file descriptor, closed when the object goes away.
class FileDescriptor {
public:
    FileDescriptor() noexcept = default;
    explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor();

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept;

private:
    int fd_ = -1;
};

// An open directory (O_DIRECTORY), with the path it was reached by, for messages and logs, and the
// owner, mode, device and inode it had when it was opened. Operations "at" a directory work relative to its
// descriptor, so renaming or replacing anything on the path afterwards does not redirect them.
class Directory {
public:
    Directory() = default;
    Directory(FileDescriptor descriptor, std::filesystem::path path, uid_t owner, gid_t group, mode_t mode,
              std::uint64_t device = 0, std::uint64_t inode = 0)
        : descriptor_(std::move(descriptor)),
          path_(std::move(path)),
          owner_(owner),
          group_(group),
          mode_(mode),
          device_(device),
          inode_(inode) {}

    bool isOpen() const noexcept { return descriptor_.valid(); }
    int descriptor() const noexcept { return descriptor_.get(); }
    const std::filesystem::path& path() const noexcept { return path_; }
    uid_t owner() const noexcept { return owner_; }
    gid_t group() const noexcept { return group_; }
    mode_t mode() const noexcept { return mode_; }  // permission bits only (07777)
    std::uint64_t device() const noexcept { return device_; }
    std::uint64_t inode() const noexcept { return inode_; }

private:
    FileDescriptor descriptor_;
    std::filesystem::path path_;
    uid_t owner_ = 0;
    gid_t group_ = 0;
    mode_t mode_ = 0;
    std::uint64_t device_ = 0;
    std::uint64_t inode_ = 0;
};

// A whole file as read, with the identity of the version read and its still open descriptor: whoever
// keeps the descriptor keeps that inode from being reused, so the identity stays unique.
struct FileContents {
    Bytes bytes;
    FileIdentity identity;
    FileDescriptor file;
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // The whole file, opened O_RDONLY|O_NOFOLLOW|O_NONBLOCK: a symlink as the last component fails
    // (ELOOP), anything but a regular file fails with notRegularFile at once, a file over sizeCap
    // with fileTooLarge without reading it all. On failure the result is empty.
    virtual Bytes readFile(const std::filesystem::path& path, std::size_t sizeCap, std::error_code& error) = 0;

    // Replaces the file whole, or leaves it as it was: the contents go into a new hidden file
    // ("." + name + ".tmp-" + random hex; never ending in ".json") in the same directory, opened
    // relative to the directory (O_DIRECTORY|O_NOFOLLOW) with O_CREAT|O_EXCL|O_NOFOLLOW; when running
    // as root it is given to the directory's owner; then the mode is set, the data written and
    // synced, and the file renamed over the target. A symlink at the target is replaced, never
    // followed. The temporary file is removed on every failure.
    virtual std::error_code writeAtomically(const std::filesystem::path& path, std::string_view contents,
                                            mode_t mode = 0600) = 0;
    std::error_code writeAtomically(const std::filesystem::path& path, const Bytes& contents, mode_t mode = 0600) {
        return writeAtomically(path, std::string_view(reinterpret_cast<const char*>(contents.data()), contents.size()),
                               mode);
    }

    // Creates the directory and any missing parents with the mode (before the umask). An existing
    // directory is fine; an existing non-directory fails with EEXIST.
    virtual std::error_code createDirectories(const std::filesystem::path& path, mode_t mode = 0700) = 0;

    // True when the path, following symlinks, names something.
    virtual bool exists(const std::filesystem::path& path) = 0;

    // Unlinks a file (or a symlink itself).
    virtual std::error_code removeFile(const std::filesystem::path& path) = 0;

    // Removes the path and, for a directory, everything below it, working relative to directory
    // descriptors and never following a symlink (a symlink is removed as itself).
    virtual std::error_code removeTree(const std::filesystem::path& path) = 0;

    // The entries other than "." and "..", sorted by name.
    virtual std::vector<DirectoryEntry> listDirectory(const std::filesystem::path& path, std::error_code& error) = 0;

    // lstat: a symlink reports itself.
    virtual FileStatus status(const std::filesystem::path& path, std::error_code& error) = 0;

    // Sets the permission bits; refuses a symlink as the last component.
    virtual std::error_code setMode(const std::filesystem::path& path, mode_t mode) = 0;

    // ---- Relative to an open directory. `name` is one plain component (no "/", not "." or ".."). ----

    // Opens the directory at the path, refusing a symlink as its last component (ELOOP).
    virtual Directory openDirectory(const std::filesystem::path& path, std::error_code& error) = 0;
    // Opens the subdirectory without following a symlink (a symlink fails with ELOOP, anything else
    // that is not a directory with ENOTDIR). With `create`, a missing one is made with the mode (before
    // the umask); when running as root it is given to the parent's owner.
    virtual Directory openDirectoryAt(const Directory& parent, std::string_view name, bool create, mode_t mode,
                                      std::error_code& error) = 0;
    // One fstatat without following a symlink; anything but a regular file fails with notRegularFile.
    virtual FileIdentity identityAt(const Directory& directory, std::string_view name, std::error_code& error) = 0;
    // readFile's rules (no symlink, no blocking, regular files only, the cap), relative to the directory.
    virtual FileContents readFileAt(const Directory& directory, std::string_view name, std::size_t sizeCap,
                                    std::error_code& error) = 0;
    // The same, read into `buffer` where its memory is large enough (what it holds is overwritten):
    // a reader of a large file that changes often keeps the memory instead of taking and touching
    // fresh pages for every version. Here the buffer is only dropped.
    virtual FileContents readFileAtReusing(const Directory& directory, std::string_view name, std::size_t sizeCap,
                                           [[maybe_unused]] Bytes buffer, std::error_code& error) {
        return readFileAt(directory, name, sizeCap, error);
    }
    // readFileAt's opening and checks (no symlink, no blocking, regular files only, the cap) without
    // the reading: the identity of the file opened and its descriptor, the bytes left empty, for a
    // reader that takes the file a piece at a time (readOpenFileChunk). Here the file is read whole
    // and its bytes dropped.
    virtual FileContents openFileAt(const Directory& directory, std::string_view name, std::size_t sizeCap,
                                    std::error_code& error);
    // Up to `into.size()` bytes of an open file from `offset` (pread: the descriptor's own position is
    // left alone); 0 at the file's end. Interrupted reads are retried.
    virtual std::size_t readOpenFileChunk(const FileDescriptor& file, std::uint64_t offset,
                                          std::span<std::uint8_t> into, std::error_code& error);
    // The identity of an open file as it is now (fstat).
    virtual FileIdentity identityOfOpenFile(const FileDescriptor& file, std::error_code& error);
    // writeAtomically's rules, relative to the directory; `durable` adds the syncs.
    virtual std::error_code writeAtomicallyAt(const Directory& directory, std::string_view name,
                                              std::string_view contents, mode_t mode, Durability durability) = 0;
    // The same, with the contents given as pieces written one after the other: a document put
    // together from parts it keeps is written without being copied into one text first. Here the
    // pieces are joined and written as one, and `written` is told of them all once they are.
    virtual std::error_code writePiecesAtomicallyAt(const Directory& directory, std::string_view name,
                                                    std::span<const std::string_view> pieces, mode_t mode,
                                                    Durability durability, const PiecesWritten& written = {});
    virtual std::error_code removeFileAt(const Directory& directory, std::string_view name) = 0;
    // Removes the directory `name` in `parent` and everything below it, when the name still leads to
    // the directory open as `opened` (ESTALE when it leads elsewhere): what is below goes through
    // `opened`'s descriptor, so a lock held on it can prove the directory unused until it is gone.
    virtual std::error_code removeTreeAt(const Directory& parent, std::string_view name, const Directory& opened) = 0;
    // The entries with their kinds and birth (else modification) times, sorted by name.
    virtual std::vector<DirectoryEntry> listDirectoryAt(const Directory& directory, std::error_code& error) = 0;
    // An exclusive lock on the lock file, without waiting: a lock held elsewhere fails with
    // EWOULDBLOCK. A missing lock file is created 0600 (as root: for the directory's owner, so that
    // every writer can take it); a symlink is refused.
    virtual std::optional<FileLock> tryLockAt(const Directory& directory, std::string_view name,
                                              std::error_code& error) = 0;
};

class LinuxFileSystem final : public FileSystem {
public:
    using FileSystem::writeAtomically;

    static LinuxFileSystem& shared();

    Bytes readFile(const std::filesystem::path& path, std::size_t sizeCap, std::error_code& error) override;
    std::error_code writeAtomically(const std::filesystem::path& path, std::string_view contents,
                                    mode_t mode = 0600) override;
    std::error_code createDirectories(const std::filesystem::path& path, mode_t mode = 0700) override;
    bool exists(const std::filesystem::path& path) override;
    std::error_code removeFile(const std::filesystem::path& path) override;
    std::error_code removeTree(const std::filesystem::path& path) override;
    std::vector<DirectoryEntry> listDirectory(const std::filesystem::path& path, std::error_code& error) override;
    FileStatus status(const std::filesystem::path& path, std::error_code& error) override;
    std::error_code setMode(const std::filesystem::path& path, mode_t mode) override;

    Directory openDirectory(const std::filesystem::path& path, std::error_code& error) override;
    Directory openDirectoryAt(const Directory& parent, std::string_view name, bool create, mode_t mode,
                              std::error_code& error) override;
    FileIdentity identityAt(const Directory& directory, std::string_view name, std::error_code& error) override;
    FileContents readFileAt(const Directory& directory, std::string_view name, std::size_t sizeCap,
                            std::error_code& error) override;
    FileContents readFileAtReusing(const Directory& directory, std::string_view name, std::size_t sizeCap, Bytes buffer,
                                   std::error_code& error) override;
    FileContents openFileAt(const Directory& directory, std::string_view name, std::size_t sizeCap,
                            std::error_code& error) override;
    std::error_code writeAtomicallyAt(const Directory& directory, std::string_view name, std::string_view contents,
                                      mode_t mode, Durability durability) override;
    std::error_code writePiecesAtomicallyAt(const Directory& directory, std::string_view name,
                                            std::span<const std::string_view> pieces, mode_t mode,
                                            Durability durability, const PiecesWritten& written = {}) override;
    std::error_code removeFileAt(const Directory& directory, std::string_view name) override;
    std::error_code removeTreeAt(const Directory& parent, std::string_view name, const Directory& opened) override;
    std::vector<DirectoryEntry> listDirectoryAt(const Directory& directory, std::error_code& error) override;
    std::optional<FileLock> tryLockAt(const Directory& directory, std::string_view name,
                                      std::error_code& error) override;
};

}  // namespace corvagate::platform

template <>
struct std::is_error_code_enum<corvagate::platform::FileSystemErrc> : std::true_type {};

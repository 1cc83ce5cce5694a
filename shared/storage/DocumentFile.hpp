#pragma once

// One document file in a verified directory: a capped read that never follows a symlink nor
// blocks, an atomic replace, a removal, the file's identity from one fstatat, a locked
// read-modify-write whose wait for the lock is bounded, and the removal of hidden temporaries that
// a killed writer left behind. Each operation opens its directory afresh through the verified walk
// (so a container removed and made again is found), and works relative to that descriptor.
//
// A missing location, directory or file is never an error: reads give nothing, removals do
// nothing. Every other failure is a DocumentFileError.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/base/Clock.hpp"
#include "platform/base/FileSystem.hpp"
#include "storage/DocumentReader.hpp"
#include "storage/VerifiedDirectory.hpp"

namespace corvagate {

// The document could not be read or written. A std::filesystem::filesystem_error (and so a
// std::system_error) whose code is the platform's (errno values, platform::FileSystemErrc) or
// StorageErrc, whose path is the file or the directory on its way that failed, and whose what() is
// "<what was done>: <path> <why>".
class DocumentFileError : public std::filesystem::filesystem_error {
public:
    DocumentFileError(std::string action, const std::filesystem::path& path, std::error_code code,
                      std::string detail = {});
    const char* what() const noexcept override { return description_.c_str(); }

protected:
    struct Described {
        std::string text;
    };
    DocumentFileError(std::string action, const std::filesystem::path& path, std::error_code code, Described what);

private:
    std::string description_;
};

// Thrown by the locked read-modify-write when another writer held the lock past the deadline. Its
// what() is "<what was done>: <why> (<lock file>)": the sentence whole, then the long path apart,
// where a narrow line may elide it.
class DocumentLockTimeout : public DocumentFileError {
public:
    DocumentLockTimeout(std::string action, const std::filesystem::path& lockPath);
};

struct DocumentOptions {
    // What the document is called in error messages ("the process graph snapshot").
    std::string description = "the document";
    std::size_t sizeCap = platform::containerDocumentSizeCap;
    mode_t mode = 0600;
    // Only where losing the last write matters (the rule snapshot).
    platform::Durability durability = platform::Durability::replaceOnly;
};

class DocumentFile;

// A document file opened under the read rules and read a piece at a time from its descriptor, so
// that what is read is the version whose identity was taken. Past the size cap, and on every failure
// to read, it throws the DocumentFileError a whole read would.
class OpenDocument final : public DocumentReader {
public:
    OpenDocument(const DocumentFile& file, platform::FileContents opened);

    std::size_t readAt(std::uint64_t offset, std::span<char> into) override;
    std::uint64_t sizeHint() const override { return identity_.size; }

    // The identity of what was read: the file's when it was opened, unless its end was found elsewhere
    // (it was written to in place while it was read), then the file's as it is now.
    platform::FileIdentity identityRead() const;
    // The open descriptor, which keeps the version's inode from being reused.
    platform::FileDescriptor takeFile() noexcept { return std::move(file_); }

private:
    const DocumentFile* document_;
    platform::FileIdentity identity_;
    platform::FileDescriptor file_;
    std::optional<std::uint64_t> end_;  // where a read found the end
};

class DocumentFile {
public:
    static constexpr platform::Duration defaultLockWait = std::chrono::seconds(5);
    static constexpr platform::Duration lockRetryInterval = std::chrono::milliseconds(10);
    // Hidden temporaries older than this are what a killed writer left, not a write under way.
    static constexpr platform::Duration staleTemporaryAge = std::chrono::minutes(1);

    // Without a location every operation is a no-op. The file system and clock must outlive the
    // document and its copies.
    DocumentFile(std::optional<DirectoryLocation> directory, std::string name, platform::FileSystem& fileSystem,
                 const platform::Clock& clock, DocumentOptions options = {});
    // The file at a path as it stands: its directory is the anchor (DirectoryLocation::fromPath).
    static DocumentFile atPath(const std::optional<std::filesystem::path>& path, platform::FileSystem& fileSystem,
                               const platform::Clock& clock, DocumentOptions options = {});

    const std::optional<DirectoryLocation>& directory() const noexcept { return directory_; }
    const std::string& name() const noexcept { return name_; }
    // The directory's path + the name, for logs and callers that need a path.
    const std::optional<std::filesystem::path>& path() const noexcept { return path_; }
    const DocumentOptions& options() const noexcept { return options_; }

    // The whole file, or nothing when it is not there.
    std::optional<platform::FileContents> read() const;
    std::optional<std::string> readText() const;
    // The identity of the file there now; nothing when it is not there.
    std::optional<platform::FileIdentity> identity() const;
    // read() and identity() through a verified directory that the caller keeps between calls (empty
    // at first). It serves again while the directory at the location's path is still that one (same
    // device and inode, no symlink, owner and mode unchanged); otherwise the walk is made again and
    // `kept` replaced. A reader that looks at an unchanged document for every use then pays two stats
    // instead of the walk, and still sees a new version or a container made again at once.
    std::optional<platform::FileContents> read(platform::Directory& kept) const;
    // The same, read into `buffer` where its memory is large enough (see FileSystem::readFileAtReusing).
    std::optional<platform::FileContents> read(platform::Directory& kept, Bytes buffer) const;
    std::optional<platform::FileIdentity> identity(platform::Directory& kept) const;
    // The file opened and checked as read() does, but not read: its bytes are read through the
    // result. Nothing when it is not there.
    std::optional<OpenDocument> open(platform::Directory& kept) const;
    // Creates the missing directories, then replaces the file whole; a failure leaves the old one.
    // Contents over the size cap are refused (file_too_large), as every write here: no reader
    // would accept them.
    void replace(std::string_view contents) const;
    // The same, with the contents as pieces written one after the other, `written` told of each run
    // of them once it is in the file (see FileSystem::writePiecesAtomicallyAt).
    void replace(std::span<const std::string_view> pieces, const platform::PiecesWritten& written = {}) const;
    // The same, with the contents made only once the directory is there: a document that cannot be
    // written costs no encoding.
    void replace(const std::function<std::string()>& makeContents) const;
    void remove() const;

    // Called with the current text (nothing when there is no file); returns the text to store, or
    // nothing to leave the file as it is.
    using Change = std::function<std::optional<std::string>(const std::optional<std::string>& current)>;
    // Takes the lock file `lockName` beside the document (created for the directory's owner when
    // missing), trying without blocking until `lockWait` has passed on `waitClock` (then
    // DocumentLockTimeout), then reads, applies `change` and replaces. Returns the text stored
    // afterwards. Anything `change` throws passes through, the file untouched.
    std::optional<std::string> update(const Change& change, std::string_view lockName, platform::Clock& waitClock,
                                      platform::Duration lockWait = defaultLockWait) const;

    // Removes this document's hidden temporaries (the names writeAtomically gives them) older than
    // `olderThan` on the wall clock; returns how many went. Nothing to do without a directory.
    std::size_t removeStaleTemporaries(platform::Duration olderThan = staleTemporaryAge) const;
    // Whether the name is one of this document's temporaries.
    bool isTemporaryName(std::string_view candidate) const;

private:
    friend class OpenDocument;

    // The verified directory; an empty one (not open) when it is missing and `create` is false.
    platform::Directory openDirectory(bool create, const char* action) const;
    // `kept` when it is still the directory at the location's path, else `kept` walked afresh.
    const platform::Directory& keptDirectory(platform::Directory& kept) const;
    // The file opened by `open(directory, error)` (a read-rules call of the file system) in the kept
    // directory; nothing when it or its directory is missing, a failure thrown as a read's.
    template <class Open>
    std::optional<platform::FileContents> openWith(platform::Directory& kept, Open&& open) const;
    void refuseUnreadable(std::size_t size) const;
    [[noreturn]] void fail(const char* action, const std::filesystem::path& where, std::error_code code,
                           std::string detail = {}) const;

    std::optional<DirectoryLocation> directory_;
    std::string name_;
    std::optional<std::filesystem::path> path_;
    platform::FileSystem* fileSystem_;
    const platform::Clock* clock_;
    DocumentOptions options_;
};

}  // namespace corvagate

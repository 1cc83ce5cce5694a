/*
 * Reads, replaces, locks and removes one named file relative to a verified directory descriptor.
 * Reads of the contents go through openWith, which reuses or reopens the caller's kept directory,
 * gives nothing for a missing file and hands other errors to fail, which throws. Writes open the
 * directory with creation allowed, check the size against the cap and pass the bytes to an atomic
 * write; update does its read, change and write while holding a lock. An OpenDocument points back
 * at the DocumentFile that opened it, so that object must stay alive and in place while the reader
 * is used.
 */
#include "storage/DocumentFile.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

namespace corvagate {

namespace fs = std::filesystem;

namespace {

// A detail takes the place of the code's message: without one the text ends in "/a/b: <message>",
// with one in "/a/b <detail>".
std::string describe(const std::string& action, const fs::path& path, const std::error_code& code,
                     const std::string& detail) {
    return action + ": " + path.string() + (detail.empty() ? ": " + code.message() : " " + detail);
}

// The size is passed explicitly, so zero bytes inside the file stay in the text.
std::string textOf(const Bytes& bytes) { return {reinterpret_cast<const char*>(bytes.data()), bytes.size()}; }

}  // namespace

DocumentFileError::DocumentFileError(std::string action, const fs::path& path, std::error_code code, std::string detail)
    : std::filesystem::filesystem_error(action, path, code), description_(describe(action, path, code, detail)) {}

DocumentFileError::DocumentFileError(std::string action, const fs::path& path, std::error_code code, Described what)
    : std::filesystem::filesystem_error(action, path, code), description_(std::move(what.text)) {}

DocumentLockTimeout::DocumentLockTimeout(std::string action, const fs::path& lockPath)
    : DocumentFileError(action, lockPath, StorageErrc::lockTimedOut,
                        Described{action + ": " + make_error_code(StorageErrc::lockTimedOut).message() + " (" +
                                  lockPath.string() + ")."}) {}

DocumentFile::DocumentFile(std::optional<DirectoryLocation> directory, std::string name,
                           platform::FileSystem& fileSystem, const platform::Clock& clock, DocumentOptions options)
    : directory_(std::move(directory)),
      name_(std::move(name)),
      fileSystem_(&fileSystem),
      clock_(&clock),
      options_(std::move(options)) {
    // path_ is set exactly when directory_ is, which is why the operations may dereference path_
    // once they have checked directory_.
    if (directory_) path_ = directory_->path() / name_;
}

DocumentFile DocumentFile::atPath(const std::optional<fs::path>& path, platform::FileSystem& fileSystem,
                                  const platform::Clock& clock, DocumentOptions options) {
    if (!path) return DocumentFile(std::nullopt, {}, fileSystem, clock, std::move(options));
    // A bare name such as "a.json" has no parent path, so the current directory stands in for it.
    const fs::path directory = path->has_parent_path() ? path->parent_path() : fs::path(".");
    DocumentFile file(DirectoryLocation::fromPath(directory), path->filename().string(), fileSystem, clock,
                      std::move(options));
    // The constructor has just built "./a.json" for a bare name; the caller's own spelling is put
    // back for path() and the error messages.
    file.path_ = *path;
    return file;
}

void DocumentFile::fail(const char* action, const fs::path& where, std::error_code code, std::string detail) const {
    throw DocumentFileError(std::string(action) + " " + options_.description, where, code, std::move(detail));
}

platform::Directory DocumentFile::openDirectory(bool create, const char* action) const {
    DirectoryFailure failure;
    platform::Directory directory = openVerifiedDirectory(*fileSystem_, *directory_, create, failure);
    if (failure) {
        // Only a caller that does not create gets an empty directory for a missing one, and it
        // must test isOpen before use. With create set, a missing directory is a failure like the
        // others.
        if (!create && platform::isMissing(failure.code)) return {};
        fail(action, failure.where, failure.code, failure.detail);
    }
    return directory;
}

const platform::Directory& DocumentFile::keptDirectory(platform::Directory& kept) const {
    if (kept.isOpen()) {
        // The status is taken by path because the kept descriptor would go on naming the old
        // directory after a rename or removal. An error here is not reported: it leads to the
        // fresh walk below, which verifies everything again and throws if need be.
        std::error_code error;
        const platform::FileStatus status = fileSystem_->status(kept.path(), error);
        if (!error && status.exists && status.kind == platform::FileKind::directory && status.device == kept.device() &&
            status.inode == kept.inode() && status.owner == kept.owner() && status.mode == kept.mode()) {
            return kept;
        }
    }
    // If the walk throws, kept still holds its former value. If the directory is missing, kept
    // becomes empty, so the next call walks again and finds one created since.
    kept = openDirectory(false, "Failed to read");
    return kept;
}

std::optional<platform::FileContents> DocumentFile::read() const {
    platform::Directory directory;
    return read(directory);
}

std::optional<platform::FileContents> DocumentFile::read(platform::Directory& kept) const {
    return read(kept, Bytes{});
}

template <class Open>
std::optional<platform::FileContents> DocumentFile::openWith(platform::Directory& kept, Open&& open) const {
    if (!directory_) return std::nullopt;
    const platform::Directory& directory = keptDirectory(kept);
    if (!directory.isOpen()) return std::nullopt;
    std::error_code error;
    platform::FileContents contents = open(directory, error);
    if (error) {
        if (platform::isMissing(error)) return std::nullopt;
        fail("Failed to read", *path_, error);
    }
    return contents;
}

std::optional<platform::FileContents> DocumentFile::read(platform::Directory& kept, Bytes buffer) const {
    return openWith(kept, [&](const platform::Directory& directory, std::error_code& error) {
        // Moving the buffer out is sound because openWith calls this at most once.
        return fileSystem_->readFileAtReusing(directory, name_, options_.sizeCap, std::move(buffer), error);
    });
}

std::optional<OpenDocument> DocumentFile::open(platform::Directory& kept) const {
    auto opened = openWith(kept, [&](const platform::Directory& directory, std::error_code& error) {
        return fileSystem_->openFileAt(directory, name_, options_.sizeCap, error);
    });
    if (!opened) return std::nullopt;
    return OpenDocument(*this, std::move(*opened));
}

OpenDocument::OpenDocument(const DocumentFile& file, platform::FileContents opened)
    : document_(&file), identity_(opened.identity), file_(std::move(opened.file)) {}

std::size_t OpenDocument::readAt(std::uint64_t offset, std::span<char> into) {
    const DocumentFile& document = *document_;
    const std::size_t cap = document.options_.sizeCap;
    // Must come before the read: a count of 0 for an empty span would otherwise be recorded in
    // end_ as the end of the document.
    if (into.empty()) return 0;
    // One byte past the cap at most, to notice a file that grew over it.
    const std::size_t allowed = offset > cap ? 0 : std::min<std::uint64_t>(into.size(), cap + 1 - offset);
    std::error_code error;
    std::size_t count = 0;
    if (allowed > 0) {
        count = document.fileSystem_->readOpenFileChunk(
            file_, offset, std::span(reinterpret_cast<std::uint8_t*>(into.data()), allowed), error);
        if (error) document.fail("Failed to read", *document.path_, error);
    }
    // With a cap of 100, a read at 96 into 64 bytes asks for 5; if all 5 arrive, 101 is over the
    // cap and the read fails. At offset 100 one byte is asked for, and getting none shows that the
    // file ends exactly at the cap. At 101 nothing is read and the sum alone fails.
    if (offset + count > cap) {
        document.fail("Failed to read", *document.path_,
                      platform::make_error_code(platform::FileSystemErrc::fileTooLarge));
    }
    // A short count is not taken for the end; only a read that brings nothing is.
    if (count == 0) end_ = offset;
    return count;
}

platform::FileIdentity OpenDocument::identityRead() const {
    // end_ is the offset of the last empty read, so it matches the size only for a caller that
    // advances by the counts returned. A file opened at 500 bytes whose end is found at 620 has
    // its identity taken again from the descriptor; if that fails, the one from the opening is
    // given.
    if (!end_ || *end_ == identity_.size) return identity_;
    std::error_code error;
    const platform::FileIdentity now = document_->fileSystem_->identityOfOpenFile(file_, error);
    return error ? identity_ : now;
}

std::optional<std::string> DocumentFile::readText() const {
    auto contents = read();
    if (!contents) return std::nullopt;
    return textOf(contents->bytes);
}

std::optional<platform::FileIdentity> DocumentFile::identity() const {
    platform::Directory directory;
    return identity(directory);
}

std::optional<platform::FileIdentity> DocumentFile::identity(platform::Directory& kept) const {
    if (!directory_) return std::nullopt;
    const platform::Directory& directory = keptDirectory(kept);
    if (!directory.isOpen()) return std::nullopt;
    std::error_code error;
    const platform::FileIdentity identity = fileSystem_->identityAt(directory, name_, error);
    if (error) {
        if (platform::isMissing(error)) return std::nullopt;
        fail("Failed to read", *path_, error);
    }
    return identity;
}

void DocumentFile::refuseUnreadable(std::size_t size) const {
    // Readers refuse a file over the cap, so writing one would report success for rules or state
    // nobody can load again.
    if (size > options_.sizeCap) {
        fail(
            "Failed to write", *path_, platform::make_error_code(platform::FileSystemErrc::fileTooLarge),
            std::to_string(size) + " bytes, more than the " + std::to_string(options_.sizeCap) + " its readers accept");
    }
}

void DocumentFile::replace(std::string_view contents) const {
    if (!directory_) return;
    // Checked before the directory is opened, so refused contents create no directories.
    refuseUnreadable(contents.size());
    const platform::Directory directory = openDirectory(true, "Failed to write");
    if (auto error = fileSystem_->writeAtomicallyAt(directory, name_, contents, options_.mode, options_.durability)) {
        fail("Failed to write", *path_, error);
    }
}

void DocumentFile::replace(std::span<const std::string_view> pieces, const platform::PiecesWritten& written) const {
    if (!directory_) return;
    // The cap applies to the pieces together, since they end up in one file: three pieces of 40
    // bytes exceed a cap of 100.
    std::size_t size = 0;
    for (const std::string_view piece : pieces) size += piece.size();
    refuseUnreadable(size);
    const platform::Directory directory = openDirectory(true, "Failed to write");
    if (auto error = fileSystem_->writePiecesAtomicallyAt(directory, name_, pieces, options_.mode, options_.durability,
                                                          written)) {
        fail("Failed to write", *path_, error);
    }
}

void DocumentFile::replace(const std::function<std::string()>& makeContents) const {
    if (!directory_) return;
    const platform::Directory directory = openDirectory(true, "Failed to write");
    // Here the size is known only after the directory has been opened, so a refusal can leave
    // newly made directories behind, though the file itself is untouched.
    const std::string contents = makeContents();
    refuseUnreadable(contents.size());
    if (auto error = fileSystem_->writeAtomicallyAt(directory, name_, contents, options_.mode, options_.durability)) {
        fail("Failed to write", *path_, error);
    }
}

void DocumentFile::remove() const {
    if (!directory_) return;
    const platform::Directory directory = openDirectory(false, "Failed to remove");
    if (!directory.isOpen()) return;
    const std::error_code error = fileSystem_->removeFileAt(directory, name_);
    // A file that is already gone counts as removed, so a second call does no harm.
    if (error && !platform::isMissing(error)) fail("Failed to remove", *path_, error);
}

std::optional<std::string> DocumentFile::update(const Change& change, std::string_view lockName,
                                                platform::Clock& waitClock, platform::Duration lockWait) const {
    // Without a location the change is still applied, to no current text, and its result is
    // returned although nothing is stored.
    if (!directory_) return change(std::nullopt);
    // Creation is needed even if the change then declines to write, because the lock file lives in
    // this directory.
    const platform::Directory directory = openDirectory(true, "Failed to update");
    const fs::path lockPath = directory.path() / lockName;

    // A lock any desktop process can take must not stall a root writer for ever: try without
    // blocking until the deadline.
    const platform::MonotonicTime deadline = waitClock.monotonicNow() + lockWait;
    // Declared outside the loop so that it stays in scope until update returns or throws: the
    // read, the change and the write all depend on the same lock.
    std::optional<platform::FileLock> lock;
    while (true) {
        std::error_code error;
        lock = fileSystem_->tryLockAt(directory, lockName, error);
        if (lock) break;
        // Only operation_would_block means that someone else holds the lock and is worth another
        // try; other errors end the wait at once.
        if (error != std::errc::operation_would_block) fail("Failed to lock", lockPath, error);
        // Tested after an attempt, so a lockWait of zero still tries once. The sleep can carry the
        // last attempt slightly past the deadline.
        if (waitClock.monotonicNow() >= deadline) {
            throw DocumentLockTimeout("Failed to lock " + options_.description, lockPath);
        }
        waitClock.sleepFor(lockRetryInterval);
    }

    // Stays empty when there is no file, which change can tell apart from an existing file of zero
    // bytes, passed as an empty string.
    std::optional<std::string> current;
    std::error_code error;
    const platform::FileContents contents = fileSystem_->readFileAt(directory, name_, options_.sizeCap, error);
    if (!error) {
        current = textOf(contents.bytes);
    } else if (!platform::isMissing(error)) {
        fail("Failed to read", *path_, error);
    }
    // Runs with the lock held, so a slow change keeps other writers waiting and can use up their
    // lockWait.
    std::optional<std::string> changed = change(current);
    if (!changed) return current;
    refuseUnreadable(changed->size());
    if (auto writeError =
            fileSystem_->writeAtomicallyAt(directory, name_, *changed, options_.mode, options_.durability)) {
        fail("Failed to write", *path_, writeError);
    }
    return changed;
}

bool DocumentFile::isTemporaryName(std::string_view candidate) const {
    return platform::isAtomicWriteTemporary(name_, candidate);
}

std::size_t DocumentFile::removeStaleTemporaries(platform::Duration olderThan) const {
    if (!directory_) return 0;
    const platform::Directory directory = openDirectory(false, "Failed to clean up");
    if (!directory.isOpen()) return 0;
    std::error_code error;
    const auto entries = fileSystem_->listDirectoryAt(directory, error);
    if (error) fail("Failed to clean up", directory.path(), error);
    // Uses the wall clock because it is compared with modification times. At 12:00:00 with an age
    // of one minute the cutoff is 11:59:00: a temporary modified at that moment goes, one from
    // 11:59:01 stays.
    const Timestamp cutoff = clock_->now() - std::chrono::duration_cast<Timestamp::duration>(olderThan);
    std::size_t removed = 0;
    for (const platform::DirectoryEntry& entry : entries) {
        if (entry.kind != platform::FileKind::regular || !isTemporaryName(entry.name)) continue;
        const platform::FileIdentity identity = fileSystem_->identityAt(directory, entry.name, error);
        // An entry whose identity cannot be taken, for instance because it vanished after the
        // listing, is skipped so that the others still get their turn.
        if (error || identity.modificationTime > cutoff) continue;
        // A failed removal is neither thrown nor counted.
        if (!fileSystem_->removeFileAt(directory, entry.name)) ++removed;
    }
    return removed;
}

}  // namespace corvagate

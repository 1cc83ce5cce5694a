/*
 * Each operation works out its target path, asks injected() whether a scripted error covers it,
 * and passes the call to the real file system when there is none. Operations given a path resolve
 * it against the base directory first; those given an open Directory start from that directory's
 * own path. The mutex guards only the list of injections and is released before the real operation
 * runs, so a change to the list affects later checks, not an operation already past its check.
 */
#include "testing/FakeFileSystem.hpp"

#include <algorithm>
#include <utility>

namespace corvagate::platform {

namespace fs = std::filesystem;

namespace {

// The system category lets the value compare equal to the matching std::errc, as a real errno
// failure does. A value of 0 gives an error code that tests false, so callers carry on as if
// nothing were injected.
std::error_code errnoError(int value) { return {value, std::system_category()}; }

// "a/b/" names "a/b".
fs::path withoutTrailingSeparator(const fs::path& path) {
    // Normalizing keeps a trailing separator as an empty last element, which would not match the
    // name of an entry below the directory. The root has no filename either but must stay as it
    // is, hence the last condition.
    fs::path normal = path.lexically_normal();
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

}  // namespace

FakeFileSystem::FakeFileSystem(fs::path baseDirectory) : baseDirectory_(std::move(baseDirectory)) {}

// An absolute path is not moved under the base directory. Normalizing works on the text alone,
// without following links: with the base `/tmp/t`, `a/../b` becomes `/tmp/t/b`.
fs::path FakeFileSystem::resolve(const fs::path& path) const {
    return (path.is_absolute() ? path : baseDirectory_ / path).lexically_normal();
}

void FakeFileSystem::injectError(FileOperation operation, const fs::path& path, int errnoValue) {
    std::lock_guard guard(mutex_);
    // An empty path has to stay empty because it marks an injection for every path; resolving it
    // would give the base directory and narrow the injection to that tree. A repeated injection is
    // appended and does not replace the earlier one.
    injections_.push_back({operation, path.empty() ? fs::path() : withoutTrailingSeparator(resolve(path)), errnoValue});
}

void FakeFileSystem::clearInjectedErrors() {
    std::lock_guard guard(mutex_);
    injections_.clear();
}

// The first match in the order of injection decides, so an earlier broad injection wins over a
// later narrow one for the same operation.
std::error_code FakeFileSystem::injected(FileOperation operation, const fs::path& resolvedPath) const {
    const fs::path target = withoutTrailingSeparator(resolvedPath);
    std::lock_guard guard(mutex_);
    for (const auto& injection : injections_) {
        if (injection.operation != operation) continue;
        if (injection.path.empty()) return errnoError(injection.errnoValue);
        // Whole path elements are compared, not characters: an injection for `/t/a` covers `/t/a`
        // and `/t/a/x` but not `/t/ab`. A target shorter than the injection runs out first, so
        // `/t` does not match either.
        const auto [end, _] = std::mismatch(injection.path.begin(), injection.path.end(), target.begin(), target.end());
        if (end == injection.path.end()) return errnoError(injection.errnoValue);
    }
    return {};
}

Bytes FakeFileSystem::readFile(const fs::path& path, std::size_t sizeCap, std::error_code& error) {
    const auto resolved = resolve(path);
    // The assignment also clears whatever the caller left in `error` when no injection applies.
    if ((error = injected(FileOperation::readFile, resolved))) return {};
    return real_.readFile(resolved, sizeCap, error);
}

std::error_code FakeFileSystem::writeAtomically(const fs::path& path, std::string_view contents, mode_t mode) {
    const auto resolved = resolve(path);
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
    if ((error = injected(FileOperation::status, resolved))) return {};
    return real_.status(resolved, error);
}

std::error_code FakeFileSystem::setMode(const fs::path& path, mode_t mode) {
    const auto resolved = resolve(path);
    if (auto error = injected(FileOperation::setMode, resolved)) return error;
    return real_.setMode(resolved, mode);
}

Directory FakeFileSystem::openDirectory(const fs::path& path, std::error_code& error) {
    const auto resolved = resolve(path);
    if ((error = injected(FileOperation::openDirectory, resolved))) return {};
    return real_.openDirectory(resolved, error);
}

Directory FakeFileSystem::openDirectoryAt(const Directory& parent, std::string_view name, bool create, mode_t mode,
                                          std::error_code& error) {
    const auto target = parent.path() / name;
    // Creating is checked before opening, and whether the directory already exists plays no part
    // in the check. When both operations have an injection for the target, a call with `create`
    // reports the createDirectories error; without `create` only the openDirectory one counts.
    if (create && (error = injected(FileOperation::createDirectories, target))) return {};
    if ((error = injected(FileOperation::openDirectory, target))) return {};
    return real_.openDirectoryAt(parent, name, create, mode, error);
}

FileIdentity FakeFileSystem::identityAt(const Directory& directory, std::string_view name, std::error_code& error) {
    // The joined path serves only to match injections; the real call still gets the open directory
    // and the name.
    if ((error = injected(FileOperation::status, directory.path() / name))) return {};
    return real_.identityAt(directory, name, error);
}

FileContents FakeFileSystem::readFileAt(const Directory& directory, std::string_view name, std::size_t sizeCap,
                                        std::error_code& error) {
    if ((error = injected(FileOperation::readFile, directory.path() / name))) return {};
    return real_.readFileAt(directory, name, sizeCap, error);
}

FileContents FakeFileSystem::openFileAt(const Directory& directory, std::string_view name, std::size_t sizeCap,
                                        std::error_code& error) {
    if ((error = injected(FileOperation::readFile, directory.path() / name))) return {};
    return real_.openFileAt(directory, name, sizeCap, error);
}

std::error_code FakeFileSystem::writeAtomicallyAt(const Directory& directory, std::string_view name,
                                                  std::string_view contents, mode_t mode, Durability durability) {
    if (auto error = injected(FileOperation::writeAtomically, directory.path() / name)) return error;
    return real_.writeAtomicallyAt(directory, name, contents, mode, durability);
}

std::error_code FakeFileSystem::removeFileAt(const Directory& directory, std::string_view name) {
    if (auto error = injected(FileOperation::removeFile, directory.path() / name)) return error;
    return real_.removeFileAt(directory, name);
}

std::error_code FakeFileSystem::removeTreeAt(const Directory& parent, std::string_view name, const Directory& opened) {
    // The parent's path and the name decide the injection; `opened` is only passed on.
    if (auto error = injected(FileOperation::removeTree, parent.path() / name)) return error;
    return real_.removeTreeAt(parent, name, opened);
}

std::vector<DirectoryEntry> FakeFileSystem::listDirectoryAt(const Directory& directory, std::error_code& error) {
    // No name is joined, so an injection for an entry inside the directory does not affect listing
    // it.
    if ((error = injected(FileOperation::listDirectory, directory.path()))) return {};
    return real_.listDirectoryAt(directory, error);
}

std::optional<FileLock> FakeFileSystem::tryLockAt(const Directory& directory, std::string_view name,
                                                  std::error_code& error) {
    if ((error = injected(FileOperation::lock, directory.path() / name))) return std::nullopt;
    return real_.tryLockAt(directory, name, error);
}

}  // namespace corvagate::platform

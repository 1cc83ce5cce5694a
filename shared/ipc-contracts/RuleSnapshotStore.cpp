#include "ipc-contracts/RuleSnapshotStore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/FileLock.hpp"

namespace corvagate {

namespace fs = std::filesystem;

namespace {

std::error_code lastError() { return {errno, std::system_category()}; }

// FileLock creates a missing lock file as the caller. When the filter (root) is the first writer in
// the desktop user's container, that file would be root's and the user's programs could no longer
// open it; so the lock file is created here first, inside the directory opened without following a
// symlink, exclusively, and handed to the directory's owner.
std::error_code createLockFileIfMissing(const fs::path& lockPath) {
    const fs::path directory = lockPath.has_parent_path() ? lockPath.parent_path() : fs::path(".");
    const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (directoryFd < 0) return lastError();
    std::error_code error;
    const int fd = ::openat(directoryFd, lockPath.filename().c_str(),
                            O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno != EEXIST) error = lastError();
    } else {
        struct stat owner {};
        if (::geteuid() == 0 && ::fstat(directoryFd, &owner) == 0 && owner.st_uid != 0 &&
            ::fchown(fd, owner.st_uid, owner.st_gid) != 0) {
            error = lastError();
            ::unlinkat(directoryFd, lockPath.filename().c_str(), 0);
        }
        ::close(fd);
    }
    ::close(directoryFd);
    return error;
}

}  // namespace

RuleSnapshotStore::RuleSnapshotStore(const SharedContainerFileManager& fileManager,
                                     const std::optional<fs::path>& homeDirectoryURL, const platform::Clock& clock)
    : store_(CorvaGateSharedContainer::ruleSnapshotURL(fileManager, homeDirectoryURL), *fileManager.fileSystem,
             platform::containerDocumentSizeCap),
      clock_(&clock) {}

RuleSnapshotStore::RuleSnapshotStore(std::optional<fs::path> snapshotURL, platform::FileSystem& fileSystem,
                                     const platform::Clock& clock)
    : store_(std::move(snapshotURL), fileSystem, platform::containerDocumentSizeCap), clock_(&clock) {}

RuleSnapshotEnvelope RuleSnapshotStore::load() const {
    if (auto stored = loadIfPresent()) return std::move(*stored);
    return emptySnapshot();
}

void RuleSnapshotStore::replaceRules(const std::vector<Rule>& rules, Timestamp generatedAt) const {
    save(RuleSnapshotEnvelope{generatedAt, rules});
}

RuleSnapshotEnvelope RuleSnapshotStore::update(const Change& change) const {
    const auto& url = snapshotURL();
    if (!url) {
        RuleSnapshotEnvelope current = emptySnapshot();
        auto changed = change(current);
        return changed ? std::move(*changed) : std::move(current);
    }

    const fs::path directory = url->parent_path();
    if (auto error = store_.file().fileSystem().createDirectories(directory)) {
        throw std::system_error(error, directory.string());
    }
    const fs::path lockPath = directory / ("." + url->filename().string() + ".lock");
    if (auto error = createLockFileIfMissing(lockPath)) throw std::system_error(error, lockPath.string());
    std::error_code lockError;
    auto lock = platform::FileLock::acquireExclusive(lockPath, /*blocking=*/true, lockError);
    if (!lock) throw std::system_error(lockError, lockPath.string());

    RuleSnapshotEnvelope current = load();
    auto changed = change(current);
    if (!changed) return current;
    save(*changed);
    return std::move(*changed);
}

}  // namespace corvagate

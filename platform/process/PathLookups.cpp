#include "platform/process/PathLookups.hpp"

#include <any>
#include <optional>
#include <utility>

#include "platform/base/ConsoleUser.hpp"
#include "platform/base/WorkerThreads.hpp"

namespace corvagate::platform {

namespace {

BudgetedReads::Options ownReadsOptions() {
    BudgetedReads::Options options;
    // As many threads as walks may be under way: no walk waits for a thread, and walks that never
    // end hold no more than that.
    options.readers = new OnDemandWorkerThreads({BudgetedReads::Options{}.readLimit});
    options.desktopUser = [] { return LinuxConsoleUser::shared().userID(); };
    // A flow's worker waits for a walk only for an image read after its process's own read, which
    // has filled the cache for it: fewer of them than of the reads', so that the two together leave
    // workers free for flows that need no read.
    options.waitLimit = 16;
    options.waitLimitPerUser = 4;
    return options;
}

}  // namespace

PathLookups& PathLookups::shared() {
    static PathLookups* const lookups = new PathLookups(Options{});
    return *lookups;
}

PathLookups::PathLookups(Options options)
    : own_(options.reads ? nullptr : std::make_unique<BudgetedReads>(ownReadsOptions())),
      reads_(options.reads ? *options.reads : *own_),
      clock_(options.clock ? *options.clock : SystemClock::shared()),
      longestWait_(options.longestWait) {}

// The readers of the lookups' own reads are left as they are: destroying them would wait for a walk
// that may never end.
PathLookups::~PathLookups() = default;

bool PathLookups::namesFile(const std::string& path, const ProcExecutableFile& file,
                            const std::function<uid_t()>& chargedUser) const {
    if (const std::optional<bool> cached = pathNamesFileFromCache(path, file)) return *cached;
    // The walk of one path is the same whichever file it is asked about: that is compared once it ends.
    const BudgetedReads::Outcome walked =
        reads_.read(path, chargedUser(), clock_, clock_.monotonicNow() + longestWait_, longestWait_,
                    [path]() -> std::any { return fileAtPathWaiting(path); });
    if (!walked.inTime) return false;
    const auto* named = std::any_cast<std::optional<ProcExecutableFile>>(&walked.result);
    return named && *named && (*named)->deviceMajor == file.deviceMajor && (*named)->deviceMinor == file.deviceMinor &&
           (*named)->inode == file.inode;
}

}  // namespace corvagate::platform

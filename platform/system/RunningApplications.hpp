#pragma once

// The applications the running user has running, found by bundle identifier: on Linux, the user's
// processes under /proc whose executable lies in "<Name>.app/Contents/MacOS/" of a bundle whose
// Info.plist declares the identifier. Each one found holds a pidfd of its process, so asking whether
// it ended, or signalling it, always concerns that process and never one that was given its pid
// afterwards. A zombie or vanished process counts as terminated.

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system/BundleInformation.hpp"

namespace corvagate::platform {

class RunningApplication {
public:
    virtual ~RunningApplication() = default;

    virtual pid_t processIdentifier() const = 0;
    // The bundle the executable lies in; absent when that cannot be told.
    virtual std::optional<std::filesystem::path> bundleURL() const = 0;
    // True once the process has ended (a zombie included).
    virtual bool isTerminated() const = 0;
    // Asks the process to end (SIGTERM); false when the request was refused.
    virtual bool terminate() = 0;
    // Ends the process (SIGKILL); false when that was refused.
    virtual bool forceTerminate() = 0;
};

class RunningApplications {
public:
    virtual ~RunningApplications() = default;
    // The running applications whose bundle declares the identifier, by process identifier.
    virtual std::vector<std::shared_ptr<RunningApplication>> runningApplications(
        std::string_view bundleIdentifier) const = 0;
    // The running application whose bundle declares the identifier and whose process holds the
    // exclusive flock on `lockFile` (a single-instance lock): only that process is looked at, however
    // many others run. Null when nobody holds the lock or its holder is no such application.
    virtual std::shared_ptr<RunningApplication> applicationHoldingLock(std::string_view bundleIdentifier,
                                                                       const std::filesystem::path& lockFile) const = 0;
};

class ProcRunningApplications final : public RunningApplications {
public:
    static ProcRunningApplications& shared();

    // The bundle information must outlive this object.
    explicit ProcRunningApplications(
        const BundleInformation& bundleInformation = InfoPropertyListBundleInformation::shared(),
        std::filesystem::path procRoot = "/proc");

    std::vector<std::shared_ptr<RunningApplication>> runningApplications(
        std::string_view bundleIdentifier) const override;
    // The holder from the kernel's table of locks ("<procRoot>/locks"), found by inode and taken only
    // while one of its open files ("<procRoot>/<pid>/fd/*") is the lock file; the lock is never taken.
    std::shared_ptr<RunningApplication> applicationHoldingLock(std::string_view bundleIdentifier,
                                                               const std::filesystem::path& lockFile) const override;

    // "<Name>.app" three levels above an executable in "<Name>.app/Contents/MacOS/", with a
    // " (deleted)" that /proc adds to a replaced executable's path dropped first. Lexical.
    static std::optional<std::filesystem::path> bundleOfExecutable(std::string_view executablePath);

private:
    // The process as an application of the running user whose bundle declares the identifier; null
    // otherwise. `declaresIdentifier` remembers each bundle's answer.
    std::shared_ptr<RunningApplication> applicationOf(pid_t pid, std::string_view bundleIdentifier,
                                                      std::map<std::filesystem::path, bool>& declaresIdentifier) const;

    const BundleInformation& bundleInformation_;
    std::filesystem::path procRoot_;
};

}  // namespace corvagate::platform

#pragma once

// Opening an application bundle the way a desktop's launcher would: its program,
// "<bundle>/Contents/MacOS/<CFBundleExecutable, else the bundle's name>", started as a child of its own
// session with this process's environment and the bundle's Contents as working directory. The work,
// and the completion, run on a worker thread, never on the caller's.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/base/ProcessInformation.hpp"
#include "platform/base/WorkerThreads.hpp"
#include "platform/system/BundleInformation.hpp"
#include "platform/system/ProcessLauncher.hpp"
#include "platform/system/RunningApplications.hpp"

namespace corvagate::platform {

struct OpenConfiguration {
    // Linux has no activation to ask for: kept for the callers, not acted on.
    bool activates = true;
    // False: when the bundle already runs, nothing new is started.
    bool createsNewApplicationInstance = false;
};

class ApplicationOpener {
public:
    // The error's description, or nothing on success.
    using Completion = std::function<void(std::optional<std::string> error)>;

    virtual ~ApplicationOpener() = default;
    // The completion is called exactly once, on another thread.
    virtual void openApplication(const std::filesystem::path& bundle, OpenConfiguration configuration,
                                 Completion completion) = 0;
};

class SpawningApplicationOpener final : public ApplicationOpener {
public:
    static SpawningApplicationOpener& shared();

    // The collaborators must outlive the opener and its work.
    SpawningApplicationOpener(ProcessLauncher& launcher = PosixSpawnProcessLauncher::shared(),
                              const BundleInformation& bundleInformation = InfoPropertyListBundleInformation::shared(),
                              const RunningApplications& runningApplications = ProcRunningApplications::shared(),
                              const ProcessInformation& processInformation = SystemProcessInformation::shared(),
                              WorkerThreads& workers = OnDemandWorkerThreads::shared());

    void openApplication(const std::filesystem::path& bundle, OpenConfiguration configuration,
                         Completion completion) override;

private:
    std::optional<std::string> open(const std::filesystem::path& bundle, OpenConfiguration configuration) const;

    ProcessLauncher& launcher_;
    const BundleInformation& bundleInformation_;
    const RunningApplications& runningApplications_;
    const ProcessInformation& processInformation_;
    WorkerThreads& workers_;
};

}  // namespace corvagate::platform

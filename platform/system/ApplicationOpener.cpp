/*
 * Starts an application bundle's program on a worker thread and hands the outcome to a completion.
 * openApplication passes the job on, and open does the work in a fixed order: read Info.plist,
 * settle the program's name, look for a running instance, check the program, launch it. A failure
 * comes back as text, whether open returns it or throws a standard exception.
 */
#include "platform/system/ApplicationOpener.hpp"

#include <unistd.h>

#include <exception>
#include <utility>

namespace corvagate::platform {

SpawningApplicationOpener& SpawningApplicationOpener::shared() {
    // Never destroyed, so a job still running at exit keeps a valid opener.
    static auto* opener = new SpawningApplicationOpener();
    return *opener;
}

SpawningApplicationOpener::SpawningApplicationOpener(ProcessLauncher& launcher,
                                                     const BundleInformation& bundleInformation,
                                                     const RunningApplications& runningApplications,
                                                     const ProcessInformation& processInformation,
                                                     WorkerThreads& workers)
    : launcher_(launcher),
      bundleInformation_(bundleInformation),
      runningApplications_(runningApplications),
      processInformation_(processInformation),
      workers_(workers) {}

void SpawningApplicationOpener::openApplication(const std::filesystem::path& bundle, OpenConfiguration configuration,
                                                Completion completion) {
    // The bundle path and configuration are copied because the caller's may be gone when the job
    // runs. The opener itself is captured by pointer and must outlive the job.
    workers_.run([this, bundle, configuration, completion = std::move(completion)] {
        std::optional<std::string> error;
        try {
            error = open(bundle, configuration);
        } catch (const std::exception& exception) {
            error = exception.what();
        }
        // Stands outside the try block, so an exception from the completion is not taken for a
        // failed open and does not cause a second call.
        completion(std::move(error));
    });
}

std::optional<std::string> SpawningApplicationOpener::open(const std::filesystem::path& bundle,
                                                           OpenConfiguration configuration) const {
    const auto info = bundleInformation_.infoDictionary(bundle);
    if (!info) return "The application " + bundle.string() + " has no readable Contents/Info.plist.";
    // Used when the key is absent: "/opt/Foo.app" gives "Foo". A key that is present but unusable
    // is an error instead.
    std::string executableName = bundle.stem().string();
    if (const auto found = info->find("CFBundleExecutable"); found != info->end()) {
        const std::string* name = found->second.text();
        // A slash, "." or ".." could lead away from a program directly inside Contents/MacOS. A
        // value that is not text is refused here too.
        if (!name || name->empty() || name->find('/') != std::string::npos || *name == "." || *name == "..") {
            return "The application " + bundle.string() + " names no usable CFBundleExecutable.";
        }
        executableName = *name;
    }
    if (!configuration.createsNewApplicationInstance) {
        if (const auto found = info->find("CFBundleIdentifier"); found != info->end() && found->second.text()) {
            for (const auto& running : runningApplications_.runningApplications(*found->second.text())) {
                // Another copy of the application may share the identifier, so the path must match
                // as well. Returning nothing reports success without a launch.
                if (running->bundleURL() == bundle && !running->isTerminated()) return std::nullopt;
            }
        }
    }
    const std::filesystem::path executable = bundle / "Contents" / "MacOS" / executableName;
    // Checked before the launch so that the caller gets a message naming the path.
    if (::access(executable.c_str(), X_OK) != 0) {
        return "The application's program " + executable.string() + " is missing or not executable.";
    }
    launcher_.launch({executable, {}, processInformation_.environment(), bundle / "Contents"});
    return std::nullopt;
}

}  // namespace corvagate::platform

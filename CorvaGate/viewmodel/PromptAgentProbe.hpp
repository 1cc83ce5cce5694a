#pragma once

// One look at the prompt agent from outside: its embedded bundle, the process that holds its
// single-instance lock, its status document and its listener manifest. Owns everything it reads with, so that a worker
// thread can run it while the view model that asked is gone. One probe runs at a time.

#include <filesystem>
#include <optional>
#include <string>

#include "CorvaGate/viewmodel/PromptAgentDiagnostics.hpp"
#include "ipc-contracts/CorvaGateSharedContainer.hpp"
#include "ipc-contracts/PromptAgentStatusStore.hpp"
#include "platform/system/RunningApplications.hpp"

namespace corvagate {

class PromptAgentProbe {
public:
    struct FileProbe {
        std::string path;
        bool exists = false;
        std::optional<Timestamp> modifiedAt;
    };

    // The running applications must outlive the probe.
    PromptAgentProbe(SharedContainerFileManager fileManager, std::optional<std::filesystem::path> homeDirectoryURL,
                     const platform::RunningApplications& runningApplications,
                     std::optional<std::filesystem::path> helperBundleURL);

    // Reads the files and the process list; never throws.
    PromptAgentDiagnostics run() const;

    // "<unavailable>" without a location; the modification date only for a file that exists and
    // whose status reads.
    static FileProbe fileProbe(platform::FileSystem& fileSystem, const std::optional<std::filesystem::path>& url);

private:
    SharedContainerFileManager fileManager_;
    std::optional<std::filesystem::path> homeDirectoryURL_;
    const platform::RunningApplications& runningApplications_;
    std::optional<std::filesystem::path> helperBundleURL_;
    PromptAgentStatusStore statusStore_;
};

}  // namespace corvagate

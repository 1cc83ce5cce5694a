#pragma once

// The file work of the client's side of the file bridge. The directories a manifest names are
// checked once and kept open: every later write, read and unlink goes through the descriptors
// opened during the check, so swapping a directory for a symlink afterwards redirects nothing.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <system_error>

#include "foundation/Base64.hpp"
#include "ipc-contracts/CorvaGateSharedContainer.hpp"
#include "platform/base/FileSystem.hpp"

namespace corvagate {

class PromptBridgeDirectories {
public:
    // The manifest's directories, accepted only when written in normal form (no ".", "..", repeated
    // or trailing separators) as "<the manifest's directory>/CorvaGatePromptBridge/<session>/Requests"
    // and ".../Responses", and reached by the verified walk from the home the manifest's directory
    // lies in (see CorvaGateSharedContainer::locationOf): no symlink anywhere, every directory owned
    // by the home's owner or root and writable by nobody else. Nothing is created. Nothing when they
    // are refused or missing.
    static std::shared_ptr<const PromptBridgeDirectories> open(
        platform::FileSystem& fileSystem, const SharedContainerFileManager& fileManager,
        const std::optional<std::filesystem::path>& homeDirectoryURL, const std::filesystem::path& manifestURL,
        const std::filesystem::path& requestsDirectory, const std::filesystem::path& responsesDirectory);

    // The request, 0600, by atomic replace in the requests directory (as root: for its owner).
    std::error_code writeRequest(std::string_view fileName, std::string_view payload) const;
    // The answer when there is one: missing, unreadable (a symlink, not a regular file, over 4 MiB)
    // and empty files are no answer yet.
    std::optional<Bytes> readResponse(std::string_view fileName) const;
    std::error_code removeRequest(std::string_view fileName) const;
    std::error_code removeResponse(std::string_view fileName) const;

    PromptBridgeDirectories(platform::FileSystem& fileSystem, platform::Directory requests,
                            platform::Directory responses)
        : fileSystem_(&fileSystem), requests_(std::move(requests)), responses_(std::move(responses)) {}

private:
    platform::FileSystem* fileSystem_;
    platform::Directory requests_;
    platform::Directory responses_;
};

}  // namespace corvagate

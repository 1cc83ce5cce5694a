/*
 * Opens the two directories through which a client exchanges files with the prompt agent, and does
 * the client's work in them. The opening checks the three paths as text, walks to the session
 * directory, then opens the requests and responses directories from its descriptor. The object
 * handed out is shared and const, and its file operations name files relative to the two kept
 * directories, so no path is walked again from the root.
 */
#include "ipc-contracts/PromptBridgeDirectories.hpp"

#include <string>
#include <utility>

#include "ipc-contracts/CorvaGatePromptEndpointStore.hpp"
#include "storage/VerifiedDirectory.hpp"

namespace corvagate {

namespace fs = std::filesystem;

namespace {

// Written exactly as the standard form would write it, so that the path checked is the path used.
bool isInNormalForm(const fs::path& path) {
    // Compared as strings, since path equality goes by elements and would take /a//b for /a/b. A
    // trailing separator, as in /a/b/, leaves no file name and is refused too.
    return path.is_absolute() && path.has_filename() && path.native() == path.lexically_normal().native();
}

}  // namespace

std::shared_ptr<const PromptBridgeDirectories> PromptBridgeDirectories::open(
    platform::FileSystem& fileSystem, const SharedContainerFileManager& fileManager,
    const std::optional<fs::path>& homeDirectoryURL, const fs::path& manifestURL, const fs::path& requestsDirectory,
    const fs::path& responsesDirectory) {
    if (!isInNormalForm(manifestURL) || !isInNormalForm(requestsDirectory) || !isInNormalForm(responsesDirectory)) {
        return nullptr;
    }
    const fs::path container = manifestURL.parent_path();
    const fs::path session = requestsDirectory.parent_path();
    // For a manifest /h/c/m.json and a session s, both directories must have the parent
    // /h/c/CorvaGatePromptBridge/s, so a pair from two sessions is refused.
    if (requestsDirectory.filename() != CorvaGatePromptEndpointStore::requestDirectoryName ||
        responsesDirectory.filename() != CorvaGatePromptEndpointStore::responseDirectoryName ||
        responsesDirectory.parent_path() != session ||
        session.parent_path() != container / CorvaGatePromptEndpointStore::bridgeSessionsDirectoryName) {
        return nullptr;
    }

    DirectoryLocation location = CorvaGateSharedContainer::locationOf(session, fileManager, homeDirectoryURL);
    location.createAnchor = false;  // the client never creates the agent's directories
    if (location.components.empty()) {
        // Not below a home (a system group container): the container itself is the anchor.
        location = *DirectoryLocation::below(container, session);
    }
    DirectoryFailure failure;
    // Passed by address to the session's walk and then on to both subdirectory openings, so the
    // session has to be opened first.
    uid_t trustedOwner = 0;
    const platform::Directory sessionDirectory =
        openVerifiedDirectory(fileSystem, location, false, failure, 0700, &trustedOwner);
    if (failure) return nullptr;
    platform::Directory requests = openVerifiedSubdirectory(
        fileSystem, sessionDirectory, CorvaGatePromptEndpointStore::requestDirectoryName, trustedOwner, false, failure);
    if (failure) return nullptr;
    platform::Directory responses =
        openVerifiedSubdirectory(fileSystem, sessionDirectory, CorvaGatePromptEndpointStore::responseDirectoryName,
                                 trustedOwner, false, failure);
    if (failure) return nullptr;
    // Only the two subdirectories are kept. The file system is kept by pointer and must outlive
    // the object.
    return std::make_shared<const PromptBridgeDirectories>(fileSystem, std::move(requests), std::move(responses));
}

std::error_code PromptBridgeDirectories::writeRequest(std::string_view fileName, std::string_view payload) const {
    return fileSystem_->writeAtomicallyAt(requests_, fileName, payload,
                                          CorvaGatePromptEndpointStore::bridgeFilePermissions,
                                          platform::Durability::replaceOnly);
}

std::optional<Bytes> PromptBridgeDirectories::readResponse(std::string_view fileName) const {
    std::error_code error;
    platform::FileContents contents = fileSystem_->readFileAt(responses_, fileName, platform::manifestSizeCap, error);
    if (error || contents.bytes.empty()) return std::nullopt;
    return std::move(contents.bytes);
}

// The error goes back as the file system gave it; whether it matters is for the caller to decide.
std::error_code PromptBridgeDirectories::removeRequest(std::string_view fileName) const {
    return fileSystem_->removeFileAt(requests_, fileName);
}

std::error_code PromptBridgeDirectories::removeResponse(std::string_view fileName) const {
    return fileSystem_->removeFileAt(responses_, fileName);
}

}  // namespace corvagate

#pragma once

// The agent's listener manifest ("CorvaGatePromptAgent.endpoint") and the directories of the file
// bridge. Everything works on an ordered list of candidate directories: the system's group
// container, the fallback directory under the given (else the console user's) home, and the one
// under the running user's own home. The agent writes into the first; a client takes the first
// usable manifest. Nothing is cached: every call resolves the list afresh and reads the manifest
// again (a reader may keep the verified directories between calls, KeptManifestDirectories).
//
// Bridge items are kept owner-only (directories 0700, files 0600): the programs that share them are
// the desktop user's and root, so no item needs to be open to other users, and an existing item is
// never given more permission bits than it has.

#include <sys/types.h>

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "foundation/Text.hpp"
#include "ipc-contracts/CorvaGatePromptListenerRecord.hpp"
#include "ipc-contracts/CorvaGateSharedContainer.hpp"
#include "platform/base/FileSystem.hpp"

namespace corvagate {

// Why no manifest could be taken; reported by load only when no candidate holds a usable one.
class PromptEndpointStoreError : public std::exception {
public:
    enum class Kind {
        invalidListenerRecord,     // decodes, but lacks what its transport needs
        unreadableListenerRecord,  // cannot be read or decoded
    };

    PromptEndpointStoreError(Kind kind, std::string path, std::string details);

    Kind kind() const noexcept { return kind_; }
    const std::string& path() const noexcept { return path_; }  // the manifest file
    const std::string& details() const noexcept { return details_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const PromptEndpointStoreError& a, const PromptEndpointStoreError& b) {
        return a.kind_ == b.kind_ && a.path_ == b.path_ && a.details_ == b.details_;
    }

private:
    Kind kind_;
    std::string path_;
    std::string details_;
    std::string description_;
};

// Verified candidate directories that a reader of the manifest keeps between reads, so that an
// unchanged directory costs two file-status calls instead of the walk to it (DocumentFile's kept
// directory). The manifest itself is still read afresh every time. Safe to share between threads.
class KeptManifestDirectories {
public:
    // The directory kept for the candidate, or an empty one when none is kept or another reader
    // has it now.
    platform::Directory take(const std::filesystem::path& candidate);
    void give(const std::filesystem::path& candidate, platform::Directory directory);

private:
    // Far more than the candidates of a few homes: a list that grows past it starts again.
    static constexpr std::size_t capacity = 16;

    std::mutex mutex_;
    std::map<std::filesystem::path, platform::Directory> kept_;
};

// A usable manifest together with the file it was read from.
struct PublishedListenerRecord {
    CorvaGatePromptListenerRecord record{};
    std::filesystem::path manifestURL{};

    friend bool operator==(const PublishedListenerRecord&, const PublishedListenerRecord&) = default;
};

struct CorvaGatePromptEndpointStore {
    CorvaGatePromptEndpointStore() = delete;

    using Path = std::filesystem::path;
    using OptionalPath = std::optional<std::filesystem::path>;

    static constexpr std::string_view listenerEndpointFilename = "CorvaGatePromptAgent.endpoint";
    static constexpr std::string_view defaultMachServiceName = "group.com.tovrel.CorvaGate.shared.CorvaGatePromptAgent";
    static constexpr std::string_view defaultLoopbackHost = "127.0.0.1";
    static constexpr std::uint16_t defaultLoopbackPort = 27839;
    static constexpr std::string_view bridgeSessionsDirectoryName = "CorvaGatePromptBridge";
    // The agent's single-instance lock in that directory: its launcher and its probe look for it.
    static constexpr std::string_view agentLockFilename = "CorvaGateAgent.lock";
    static constexpr std::string_view requestDirectoryName = "Requests";
    static constexpr std::string_view responseDirectoryName = "Responses";
    static constexpr mode_t bridgeDirectoryPermissions = 0700;
    static constexpr mode_t bridgeFilePermissions = 0600;

    // ---- Locations (nothing is created) ----

    // First candidate + "CorvaGatePromptAgent.endpoint".
    static OptionalPath listenerEndpointURL(const SharedContainerFileManager& fileManager = {},
                                            const OptionalPath& homeDirectoryURL = std::nullopt);
    // First candidate + "CorvaGatePromptBridge".
    static OptionalPath bridgeSessionsDirectoryURL(const SharedContainerFileManager& fileManager = {},
                                                   const OptionalPath& homeDirectoryURL = std::nullopt);
    // Sessions directory + the session identifier, and its "Requests" and "Responses".
    static OptionalPath bridgeSessionDirectoryURL(std::string_view sessionIdentifier,
                                                  const SharedContainerFileManager& fileManager = {},
                                                  const OptionalPath& homeDirectoryURL = std::nullopt);
    static OptionalPath requestDirectoryURL(std::string_view sessionIdentifier,
                                            const SharedContainerFileManager& fileManager = {},
                                            const OptionalPath& homeDirectoryURL = std::nullopt);
    static OptionalPath responseDirectoryURL(std::string_view sessionIdentifier,
                                             const SharedContainerFileManager& fileManager = {},
                                             const OptionalPath& homeDirectoryURL = std::nullopt);

    // The candidate directories, standardised, repeats dropped (first kept): the group container
    // when the system gives one; the fallback directory under `homeDirectoryURL`, else under the
    // console user's home when there is one; the fallback directory under the running user's home
    // unless that is the home already used.
    static std::vector<Path> candidatePromptBridgeDirectoryURLs(const SharedContainerFileManager& fileManager = {},
                                                                const OptionalPath& homeDirectoryURL = std::nullopt);
    // Each candidate directory + "CorvaGatePromptAgent.endpoint", in the same order.
    static std::vector<Path> listenerEndpointCandidateURLs(const SharedContainerFileManager& fileManager = {},
                                                           const OptionalPath& homeDirectoryURL = std::nullopt);
    static std::vector<std::string> fallbackPromptBridgeDirectoryNames();
    static Path fallbackPromptBridgeDirectoryURL(const Path& home, const SharedContainerFileManager& fileManager = {});

    // ---- The manifest ----

    // Writes the record compact by atomic replace into the first candidate directory, creating that
    // directory when it lies in a candidate. Nothing is written without a candidate. Throws
    // std::system_error for a failed creation or write.
    static void save(const CorvaGatePromptListenerRecord& listenerRecord,
                     const SharedContainerFileManager& fileManager = {},
                     const OptionalPath& homeDirectoryURL = std::nullopt);
    // A service record with the name and nothing else.
    static void saveMachServiceName(const Text& machServiceName, const SharedContainerFileManager& fileManager = {},
                                    const OptionalPath& homeDirectoryURL = std::nullopt);

    // The first manifest, in candidate order, that reads, decodes and is usable; problems of earlier
    // files are then forgotten. Without one, throws the first problem met (PromptEndpointStoreError),
    // or gives nothing when no candidate holds a manifest. Manifests are read without following a
    // symlink, regular files only, at most 4 MiB; a bad manifest is never repaired or removed.
    static std::optional<CorvaGatePromptListenerRecord> load(const SharedContainerFileManager& fileManager = {},
                                                             const OptionalPath& homeDirectoryURL = std::nullopt);
    // The same, also naming the manifest file that won (its directory is where the record's bridge
    // directories are expected to lie).
    static std::optional<PublishedListenerRecord> loadPublished(const SharedContainerFileManager& fileManager = {},
                                                                const OptionalPath& homeDirectoryURL = std::nullopt,
                                                                KeptManifestDirectories* keptDirectories = nullptr);

    // Removes the manifest from every candidate directory that holds one (a symlink is removed as
    // itself). The first failed removal is thrown (std::system_error); later candidates are then
    // left as they are.
    static void clear(const SharedContainerFileManager& fileManager = {},
                      const OptionalPath& homeDirectoryURL = std::nullopt);

    // File transport: both directory paths present and not blank; service transport: a service
    // name present and not blank. Blank means empty after trimming white space and line ends.
    static bool isUsable(const CorvaGatePromptListenerRecord& listenerRecord);

    // ---- Bridge directories and files ----

    // True when the path, standardised, is a candidate directory (computed without a home
    // argument) or lies below one. A sibling whose name merely starts the same way is not.
    static bool usesSharedPromptBridge(const Path& url, const SharedContainerFileManager& fileManager = {});

    // For a bridge path only (anything else is left alone, not even created): creates the directory
    // owner-only with its missing parents when nothing is there (a failure is thrown), then keeps it
    // owner-only through setAccessibleAttributesIfPossible.
    static void ensureAccessibleDirectory(const Path& url, const SharedContainerFileManager& fileManager = {});
    // For a bridge path only: keeps the file owner-only; a missing file is an error.
    static void ensureAccessibleFile(const Path& url, const SharedContainerFileManager& fileManager = {});

    // Clears every permission bit of the item that `permissions` does not hold (never adds one);
    // nothing is changed when there is nothing to clear. A symlink is refused (ELOOP) and a missing
    // item is an error (ENOENT). A refusal that shouldIgnoreAccessibilityAttributeError accepts is
    // swallowed, so an item owned by another user keeps its mode; every other error is thrown.
    static void setAccessibleAttributesIfPossible(mode_t permissions, const Path& path,
                                                  const SharedContainerFileManager& fileManager = {});
    // EPERM, EACCES and EROFS: the caller lacks the rights, or the volume is read-only.
    static bool shouldIgnoreAccessibilityAttributeError(const std::error_code& error);
};

}  // namespace corvagate

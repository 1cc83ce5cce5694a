/*
 * Finds, writes and reads the small JSON manifest through which an agent tells clients how to
 * reach it, and works out the directories of the file bridge. The work starts from one ordered
 * candidate list: saving and the location functions take its front, loading walks it until a
 * record passes the usability test, and clearing goes through all of it. Problems met while
 * loading are held back and thrown once the walk ends without a usable record. Saving replaces the
 * manifest first and narrows permission bits afterwards. State that outlives a call sits in an
 * optional directory cache which the caller owns and passes in.
 */
#include "ipc-contracts/CorvaGatePromptEndpointStore.hpp"

#include <algorithm>
#include <cerrno>
#include <utility>

#include "foundation/Json.hpp"
#include "storage/DocumentFile.hpp"

namespace corvagate {

namespace fs = std::filesystem;

namespace {

std::string describe(PromptEndpointStoreError::Kind kind, const std::string& path, const std::string& details) {
    switch (kind) {
        case PromptEndpointStoreError::Kind::invalidListenerRecord:
            return "Invalid CorvaGate prompt listener manifest at " + path + ": " + details;
        case PromptEndpointStoreError::Kind::unreadableListenerRecord:
            return "Failed to read the CorvaGate prompt listener manifest at " + path + ": " + details;
    }
    return {};
}

// Lexically normal, without a trailing separator, so that equal directories compare equal.
fs::path standardized(const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // A normalised path that ended in a separator has an empty last component, and parent_path()
    // drops just that: "/a/./b/" becomes "/a/b/" and then "/a/b". The root is excluded because its
    // slash is the path itself, and an empty path has no parent, so both come back unchanged.
    if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) {
        normal = normal.parent_path();
    }
    return normal;
}

std::optional<fs::path> standardized(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    return standardized(fs::path(*path));
}

std::optional<fs::path> firstCandidate(const SharedContainerFileManager& fileManager,
                                       const std::optional<fs::path>& homeDirectoryURL) {
    auto candidates = CorvaGatePromptEndpointStore::candidatePromptBridgeDirectoryURLs(fileManager, homeDirectoryURL);
    // The list is empty when there is neither a group container nor a home of any kind. Callers
    // hand the missing value on, so no relative path is ever built from an absent directory.
    if (candidates.empty()) return std::nullopt;
    return std::move(candidates.front());
}

std::string valueOrNil(const std::optional<Text>& value) { return value ? value->str() : std::string("<nil>"); }

// Builds the details text for a record that isUsable refused, naming the fields of its own
// transport. Decoding fills in an absent service name or directory path, so for a decoded record
// "<nil>" can show up just for the session; a blank field prints as blank.
std::string recordDetails(const CorvaGatePromptListenerRecord& record) {
    switch (record.transport) {
        case CorvaGatePromptBridgeTransportKind::machServiceXPC:
            return "transport=machServiceXPC machService=" + valueOrNil(record.machServiceName);
        case CorvaGatePromptBridgeTransportKind::fileRequestResponse:
            return "transport=fileRequestResponse requests=" + valueOrNil(record.requestsDirectoryPath) +
                   " responses=" + valueOrNil(record.responsesDirectoryPath) +
                   " session=" + valueOrNil(record.sessionIdentifier);
    }
    return {};
}

bool isBlank(const std::optional<Text>& value) { return !value || trimWhitespaceAndNewlines(value->view()).empty(); }

[[noreturn]] void throwFileError(std::error_code error, const fs::path& path) {
    throw std::system_error(error, path.string());
}

// The manifest in a candidate directory, reached by the verified walk from the home it lies in.
DocumentFile manifestFile(const fs::path& directory, const SharedContainerFileManager& fileManager,
                          const std::optional<fs::path>& homeDirectoryURL) {
    // The home given here has to be the one the candidate list was computed with, since the
    // location is worked out from the directory and that home together. save, loadPublished and
    // clear each pass their own argument to both.
    return DocumentFile(CorvaGateSharedContainer::locationOf(directory, fileManager, homeDirectoryURL),
                        std::string(CorvaGatePromptEndpointStore::listenerEndpointFilename), *fileManager.fileSystem,
                        platform::SystemClock::shared(),
                        {"the CorvaGate prompt listener manifest", platform::manifestSizeCap,
                         CorvaGatePromptEndpointStore::bridgeFilePermissions, platform::Durability::replaceOnly});
}

}  // namespace

// The description is built from the members, not the parameters, because the strings have been
// moved out of the parameters by then. This relies on description_ being declared last in the
// class, as members are initialised in declaration order.
PromptEndpointStoreError::PromptEndpointStoreError(Kind kind, std::string path, std::string details)
    : kind_(kind),
      path_(std::move(path)),
      details_(std::move(details)),
      description_(describe(kind_, path_, details_)) {}

// ---- Locations ----

std::vector<fs::path> CorvaGatePromptEndpointStore::candidatePromptBridgeDirectoryURLs(
    const SharedContainerFileManager& fileManager, const OptionalPath& homeDirectoryURL) {
    const std::optional<fs::path> currentHome = standardized(fileManager.processInformation->homeDirectory());
    // A system extension runs as root: the console user's directory comes before root's own.
    const std::optional<fs::path> resolvedHome = homeDirectoryURL
                                                     ? std::optional(standardized(*homeDirectoryURL))
                                                     : standardized(fileManager.consoleUser->homeDirectory());

    // The order of insertion is the order of preference: the front entry is where save writes and
    // where loadPublished looks first.
    std::vector<fs::path> entries;
    if (auto groupContainer =
            fileManager.groupContainer->containerDirectory(CorvaGateSharedContainer::appGroupIdentifier)) {
        entries.push_back(*groupContainer);
    }
    if (resolvedHome) entries.push_back(fallbackPromptBridgeDirectoryURL(*resolvedHome, fileManager));
    // Both homes are already standardised, so a plain comparison tells whether they are the same.
    // A root process with home "/var/root" and console user "/Users/a" gets two fallback entries,
    // "/Users/a" first; a process of that user gets one. With no resolved home the comparison is
    // unequal too, and the current home still counts.
    if (currentHome && currentHome != resolvedHome) {
        entries.push_back(fallbackPromptBridgeDirectoryURL(*currentHome, fileManager));
    }

    std::vector<fs::path> candidates;
    for (const fs::path& entry : entries) {
        fs::path candidate = standardized(entry);
        // Entries from different sources can name the same directory once standardised. Keeping
        // the first occurrence preserves its rank and spares the readers a second look at the same
        // manifest.
        if (std::find(candidates.begin(), candidates.end(), candidate) == candidates.end()) {
            candidates.push_back(std::move(candidate));
        }
    }
    return candidates;
}

std::vector<fs::path> CorvaGatePromptEndpointStore::listenerEndpointCandidateURLs(
    const SharedContainerFileManager& fileManager, const OptionalPath& homeDirectoryURL) {
    std::vector<fs::path> manifests;
    for (const fs::path& directory : candidatePromptBridgeDirectoryURLs(fileManager, homeDirectoryURL)) {
        manifests.push_back(directory / listenerEndpointFilename);
    }
    return manifests;
}

std::vector<std::string> CorvaGatePromptEndpointStore::fallbackPromptBridgeDirectoryNames() {
    return CorvaGateSharedContainer::fallbackPromptBridgeDirectoryNames();
}

fs::path CorvaGatePromptEndpointStore::fallbackPromptBridgeDirectoryURL(const Path& home,
                                                                        const SharedContainerFileManager& fileManager) {
    return CorvaGateSharedContainer::fallbackPromptBridgeDirectoryURL(home, fileManager);
}

std::optional<fs::path> CorvaGatePromptEndpointStore::listenerEndpointURL(const SharedContainerFileManager& fileManager,
                                                                          const OptionalPath& homeDirectoryURL) {
    auto directory = firstCandidate(fileManager, homeDirectoryURL);
    if (!directory) return std::nullopt;
    return *directory / listenerEndpointFilename;
}

std::optional<fs::path> CorvaGatePromptEndpointStore::bridgeSessionsDirectoryURL(
    const SharedContainerFileManager& fileManager, const OptionalPath& homeDirectoryURL) {
    auto directory = firstCandidate(fileManager, homeDirectoryURL);
    if (!directory) return std::nullopt;
    return *directory / bridgeSessionsDirectoryName;
}

// The location functions build on each other, so a session "s1" leads to <first
// candidate>/CorvaGatePromptBridge/s1 and from there to its Requests and Responses. A missing
// candidate travels up the chain as an empty optional.
std::optional<fs::path> CorvaGatePromptEndpointStore::bridgeSessionDirectoryURL(
    std::string_view sessionIdentifier, const SharedContainerFileManager& fileManager,
    const OptionalPath& homeDirectoryURL) {
    auto sessions = bridgeSessionsDirectoryURL(fileManager, homeDirectoryURL);
    if (!sessions) return std::nullopt;
    return *sessions / sessionIdentifier;
}

std::optional<fs::path> CorvaGatePromptEndpointStore::requestDirectoryURL(std::string_view sessionIdentifier,
                                                                          const SharedContainerFileManager& fileManager,
                                                                          const OptionalPath& homeDirectoryURL) {
    auto session = bridgeSessionDirectoryURL(sessionIdentifier, fileManager, homeDirectoryURL);
    if (!session) return std::nullopt;
    return *session / requestDirectoryName;
}

std::optional<fs::path> CorvaGatePromptEndpointStore::responseDirectoryURL(
    std::string_view sessionIdentifier, const SharedContainerFileManager& fileManager,
    const OptionalPath& homeDirectoryURL) {
    auto session = bridgeSessionDirectoryURL(sessionIdentifier, fileManager, homeDirectoryURL);
    if (!session) return std::nullopt;
    return *session / responseDirectoryName;
}

// ---- The manifest ----

void CorvaGatePromptEndpointStore::save(const CorvaGatePromptListenerRecord& listenerRecord,
                                        const SharedContainerFileManager& fileManager,
                                        const OptionalPath& homeDirectoryURL) {
    const auto manifest = listenerEndpointURL(fileManager, homeDirectoryURL);
    if (!manifest) return;
    // Encoding happens before the manifest is touched, so an exception here leaves the previous
    // one in place.
    const std::string contents = encodeJsonCompact(listenerRecord);
    // The write creates the directory (owner-only, by descriptor, never through a symlink); opening
    // it up afterwards then only narrows what it already had.
    manifestFile(manifest->parent_path(), fileManager, homeDirectoryURL).replace(contents);
    // Both calls check the path against the candidates computed without homeDirectoryURL. For a
    // manifest under some other home they therefore return at once, and the modes stay as the
    // write left them.
    ensureAccessibleDirectory(manifest->parent_path(), fileManager);
    ensureAccessibleFile(*manifest, fileManager);
}

void CorvaGatePromptEndpointStore::saveMachServiceName(const Text& machServiceName,
                                                       const SharedContainerFileManager& fileManager,
                                                       const OptionalPath& homeDirectoryURL) {
    save(CorvaGatePromptListenerRecord::machServiceRecord(machServiceName), fileManager, homeDirectoryURL);
}

// Moves the directory out under the lock, so that two readers do not use the same one at once. The
// key stays in the map with a moved-from value, which is what a second reader gets until give puts
// a directory back.
platform::Directory KeptManifestDirectories::take(const fs::path& candidate) {
    std::lock_guard guard(mutex_);
    const auto found = kept_.find(candidate);
    if (found == kept_.end()) return {};
    return std::move(found->second);
}

void KeptManifestDirectories::give(const fs::path& candidate, platform::Directory directory) {
    std::lock_guard guard(mutex_);
    // Keys whose directory is out on loan count towards the size as well. With 16 keys, a known
    // candidate is just replaced, while a seventeenth empties the map and leaves the new entry
    // alone in it; losing the others costs later reads a fresh walk, not a wrong result.
    if (kept_.size() >= capacity && !kept_.contains(candidate)) kept_.clear();
    kept_[candidate] = std::move(directory);
}

std::optional<PublishedListenerRecord> CorvaGatePromptEndpointStore::loadPublished(
    const SharedContainerFileManager& fileManager, const OptionalPath& homeDirectoryURL,
    KeptManifestDirectories* keptDirectories) {
    std::optional<PromptEndpointStoreError> firstProblem;
    const auto remember = [&](PromptEndpointStoreError::Kind kind, const fs::path& path, std::string details) {
        // Later problems are dropped, so the error finally thrown concerns the candidate with the
        // highest rank.
        if (!firstProblem) firstProblem.emplace(kind, path.string(), std::move(details));
    };

    for (const fs::path& directory : candidatePromptBridgeDirectoryURLs(fileManager, homeDirectoryURL)) {
        const fs::path manifest = directory / listenerEndpointFilename;
        std::optional<std::string> contents;
        // Taken out for the length of the read, without holding the cache's lock during file
        // access. Both the failure path and the normal path below must give it back, or the next
        // reader starts without it.
        platform::Directory kept = keptDirectories ? keptDirectories->take(directory) : platform::Directory{};
        try {
            // An empty result means that this candidate has no manifest; contents then stays
            // empty. That is not a problem to remember, unlike a file that is there but cannot be
            // read.
            if (auto file = manifestFile(directory, fileManager, homeDirectoryURL).read(kept)) {
                contents.emplace(reinterpret_cast<const char*>(file->bytes.data()), file->bytes.size());
            }
        } catch (const DocumentFileError& error) {
            if (keptDirectories) keptDirectories->give(directory, std::move(kept));
            remember(PromptEndpointStoreError::Kind::unreadableListenerRecord, manifest, error.code().message());
            continue;
        }
        if (keptDirectories) keptDirectories->give(directory, std::move(kept));
        if (!contents) continue;
        CorvaGatePromptListenerRecord record;
        // Malformed JSON, a wrong type or an unknown transport must not end the search, so any
        // standard exception from decoding is turned into a remembered problem and the walk goes
        // on.
        try {
            record = decodeJson<CorvaGatePromptListenerRecord>(*contents);
        } catch (const std::exception& decodeError) {
            remember(PromptEndpointStoreError::Kind::unreadableListenerRecord, manifest, decodeError.what());
            continue;
        }
        // Example: the first candidate holds broken JSON, the second a blank service name, the
        // third a good record. The third is returned and nothing is thrown. Were the third absent,
        // the caller would get the unreadable error of the first.
        if (isUsable(record)) return PublishedListenerRecord{std::move(record), manifest};
        remember(PromptEndpointStoreError::Kind::invalidListenerRecord, manifest, recordDetails(record));
    }
    // Reached when no candidate was usable. Nothing is returned only if every candidate lacked a
    // manifest, so callers can tell "not published" from "published but unusable".
    if (firstProblem) throw *firstProblem;
    return std::nullopt;
}

std::optional<CorvaGatePromptListenerRecord> CorvaGatePromptEndpointStore::load(
    const SharedContainerFileManager& fileManager, const OptionalPath& homeDirectoryURL) {
    // No directory cache is passed, so each call walks to every candidate it looks at anew.
    auto published = loadPublished(fileManager, homeDirectoryURL);
    if (!published) return std::nullopt;
    return std::move(published->record);
}

void CorvaGatePromptEndpointStore::clear(const SharedContainerFileManager& fileManager,
                                         const OptionalPath& homeDirectoryURL) {
    // All candidates are visited, not just the one save writes to, because load would otherwise
    // fall through to a manifest left further down the list.
    for (const fs::path& directory : candidatePromptBridgeDirectoryURLs(fileManager, homeDirectoryURL)) {
        manifestFile(directory, fileManager, homeDirectoryURL).remove();
    }
}

bool CorvaGatePromptEndpointStore::isUsable(const CorvaGatePromptListenerRecord& listenerRecord) {
    switch (listenerRecord.transport) {
        case CorvaGatePromptBridgeTransportKind::fileRequestResponse:
            return !isBlank(listenerRecord.requestsDirectoryPath) && !isBlank(listenerRecord.responsesDirectoryPath);
        case CorvaGatePromptBridgeTransportKind::machServiceXPC:
            return !isBlank(listenerRecord.machServiceName);
    }
    // Reached for a transport value outside the enum, which counts as unusable.
    return false;
}

// ---- Bridge directories and files ----

bool CorvaGatePromptEndpointStore::usesSharedPromptBridge(const Path& url,
                                                          const SharedContainerFileManager& fileManager) {
    // Standardising first resolves "..", so with a candidate "/g/x" the path "/g/x/../y" is
    // compared as "/g/y" and does not match.
    const std::string path = standardized(url).string();
    for (const fs::path& candidate : candidatePromptBridgeDirectoryURLs(fileManager, std::nullopt)) {
        std::string prefix = candidate.string();
        if (path == prefix) return true;
        // The separator makes the comparison stop at a component boundary: "/g/x" must match
        // "/g/x/s1" but not "/g/xy". A root candidate already ends in a slash and must not get a
        // second one.
        if (!prefix.ends_with('/')) prefix += '/';
        if (path.starts_with(prefix)) return true;
    }
    return false;
}

void CorvaGatePromptEndpointStore::ensureAccessibleDirectory(const Path& url,
                                                             const SharedContainerFileManager& fileManager) {
    if (!usesSharedPromptBridge(url, fileManager)) return;
    std::error_code error;
    const platform::FileStatus status = fileManager.fileSystem->status(url, error);
    // A missing item is the case the next step handles by creating it. Any other status error is
    // thrown, since it would leave unknown whether there is something to create.
    if (error && !platform::isMissing(error)) throwFileError(error, url);
    if (!status.exists) {
        if (auto creationError = fileManager.fileSystem->createDirectories(url, bridgeDirectoryPermissions)) {
            throwFileError(creationError, url);
        }
    }
    // Runs for a directory that was already there as well as for a new one, so an older directory
    // with wider permission bits is narrowed too.
    setAccessibleAttributesIfPossible(bridgeDirectoryPermissions, url, fileManager);
}

void CorvaGatePromptEndpointStore::ensureAccessibleFile(const Path& url,
                                                        const SharedContainerFileManager& fileManager) {
    if (!usesSharedPromptBridge(url, fileManager)) return;
    setAccessibleAttributesIfPossible(bridgeFilePermissions, url, fileManager);
}

void CorvaGatePromptEndpointStore::setAccessibleAttributesIfPossible(mode_t permissions, const Path& path,
                                                                     const SharedContainerFileManager& fileManager) {
    std::error_code error;
    const platform::FileStatus status = fileManager.fileSystem->status(path, error);
    // A missing item and a symlink are turned into error codes, so that they share the single
    // throw at the end. Neither code is among the ignored ones, so both reach the caller.
    if (!error && !status.exists) error = std::error_code(ENOENT, std::system_category());
    if (!error && status.kind == platform::FileKind::symbolicLink)
        error = std::error_code(ELOOP, std::system_category());
    if (!error) {
        // The mask can clear bits but not set them: 0755 with 0700 gives 0700, while 0500 stays
        // 0500 and returns on the next line without a mode change. That early return also spares
        // an item that is already narrow enough from a needless refusal.
        const mode_t narrowed = status.mode & permissions;
        if (narrowed == status.mode) return;
        error = fileManager.fileSystem->setMode(path, narrowed);
    }
    if (error && !shouldIgnoreAccessibilityAttributeError(error)) throwFileError(error, path);
}

bool CorvaGatePromptEndpointStore::shouldIgnoreAccessibilityAttributeError(const std::error_code& error) {
    // The numbers compared below are errno values, which have that meaning in these two
    // categories; the same number in another category could stand for something else.
    if (error.category() != std::system_category() && error.category() != std::generic_category()) return false;
    const int code = error.value();
    return code == EPERM || code == EACCES || code == EROFS;
}

}  // namespace corvagate

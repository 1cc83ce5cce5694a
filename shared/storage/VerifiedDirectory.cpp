/*
 * Turns a location into an open directory descriptor by walking it one component at a time.
 * openVerifiedDirectory opens the anchor by path, takes its owner as the one to trust and hands
 * each further step to openVerifiedSubdirectory, which opens relative to the parent and then has
 * refusalOf judge owner and mode. Failures are reported through DirectoryFailure, cleared at the
 * start and filled in on error, together with an empty directory, so callers must test it.
 */
#include "storage/VerifiedDirectory.hpp"

#include <cerrno>
#include <utility>

namespace corvagate {

namespace fs = std::filesystem;

namespace {

class StorageCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "corvagate.storage"; }
    std::string message(int value) const override {
        switch (static_cast<StorageErrc>(value)) {
            case StorageErrc::untrustedDirectory:
                return "The directory can be changed by another user";
            case StorageErrc::lockTimedOut:
                return "Timed out waiting for the document's lock";
        }
        return "Unknown storage error";
    }
};

std::string refusalOf(const platform::Directory& directory, uid_t trustedOwner) {
    if (directory.owner() != trustedOwner && directory.owner() != 0) {
        return "owned by uid " + std::to_string(directory.owner()) + ", not by uid " + std::to_string(trustedOwner) +
               " or root";
    }
    // Mode 0755 gives 0 under this mask and passes; 0775 gives 020 and is refused.
    if ((directory.mode() & 022) != 0) return "writable by group or others";
    return {};
}

}  // namespace

const std::error_category& storageCategory() {
    // Error categories compare by address, so all codes must share this one instance.
    static const StorageCategory category;
    return category;
}

std::error_code make_error_code(StorageErrc error) { return {static_cast<int>(error), storageCategory()}; }

DirectoryLocation DirectoryLocation::fromPath(const fs::path& path) { return {path, {}, true}; }

std::optional<DirectoryLocation> DirectoryLocation::below(const fs::path& anchor, const fs::path& path) {
    // A trailing separator would count as an extra empty component: with it removed, anchor
    // "/run/" and path "/run/app/logs/" give "app" and "logs".
    const auto withoutTrailingSeparator = [](fs::path value) {
        if (!value.has_filename() && value.has_parent_path() && value != value.root_path()) value = value.parent_path();
        return value;
    };
    const fs::path relative = withoutTrailingSeparator(path).lexically_relative(withoutTrailingSeparator(anchor));
    // The relative path is empty when the two cannot be related, such as one absolute and one not.
    // Equal paths give ".", which is accepted and yields no components.
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    DirectoryLocation location{withoutTrailingSeparator(anchor), {}, false};
    for (const fs::path& component : relative) {
        // A ".." can also come later, as in "app/../x", and is refused because the walk only goes
        // downwards.
        if (component == "..") return std::nullopt;
        if (component == "." || component.empty()) continue;
        location.components.push_back(component.string());
    }
    return location;
}

fs::path DirectoryLocation::path() const {
    fs::path result = anchor;
    for (const std::string& component : components) result /= component;
    return result;
}

std::string DirectoryFailure::description() const {
    return detail.empty() ? where.string() + ": " + code.message() : where.string() + " " + detail;
}

platform::Directory openVerifiedSubdirectory(platform::FileSystem& fileSystem, const platform::Directory& parent,
                                             std::string_view name, uid_t trustedOwner, bool create,
                                             DirectoryFailure& failure, mode_t mode) {
    failure = {};
    std::error_code error;
    platform::Directory next = fileSystem.openDirectoryAt(parent, name, create, mode, error);
    if (error) {
        failure = {error, parent.path() / name,
                   error == std::errc::too_many_symbolic_link_levels ? "is a symbolic link" : ""};
        return {};
    }
    // Judged on the directory already opened, not on its path, so what was checked is what the
    // caller receives.
    if (std::string refusal = refusalOf(next, trustedOwner); !refusal.empty()) {
        failure = {StorageErrc::untrustedDirectory, next.path(), "is " + refusal};
        return {};
    }
    return next;
}

platform::Directory openVerifiedDirectory(platform::FileSystem& fileSystem, const DirectoryLocation& location,
                                          bool create, DirectoryFailure& failure, mode_t mode, uid_t* trustedOwner) {
    failure = {};
    std::error_code error;
    if (create && location.createAnchor && (error = fileSystem.createDirectories(location.anchor, mode))) {
        failure = {error, location.anchor, {}};
        return {};
    }
    platform::Directory current = fileSystem.openDirectory(location.anchor, error);
    if (error) {
        failure = {error, location.anchor,
                   error == std::errc::too_many_symbolic_link_levels ? "is a symbolic link" : ""};
        return {};
    }
    // With an anchor owned by uid 1000, the components below it must belong to uid 1000 or root.
    const uid_t owner = current.owner();
    if (trustedOwner != nullptr) *trustedOwner = owner;
    for (const std::string& component : location.components) {
        platform::Directory next =
            openVerifiedSubdirectory(fileSystem, current, component, owner, create, failure, mode);
        if (failure) return {};
        // The parent is let go only now, because the next component had to be opened relative to
        // it.
        current = std::move(next);
    }
    return current;
}

}  // namespace corvagate

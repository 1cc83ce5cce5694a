#pragma once

// The one way into a directory that another user may control: open a trusted anchor (a home
// directory, /run), then walk each component below it without following a symlink, creating what
// is missing by descriptor, and accept a component only when it is owned by the anchor's owner or
// root and writable by nobody else. Whatever is done afterwards is relative to the descriptor
// returned, so swapping a component for a symlink later redirects nothing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/base/FileSystem.hpp"

namespace corvagate {

enum class StorageErrc {
    untrustedDirectory = 1,  // owned by another user, or writable by group or others
    lockTimedOut,            // the document's lock stayed held past the deadline
};

const std::error_category& storageCategory();
std::error_code make_error_code(StorageErrc error);

// A directory as an anchor and the components below it. The anchor is opened by its path (a symlink
// as its last component is refused); when `createAnchor` is set, a missing anchor is first created
// by path, as the caller's own location.
struct DirectoryLocation {
    std::filesystem::path anchor;
    std::vector<std::string> components;
    bool createAnchor = false;

    // Every path taken as it stands: the anchor is the path itself, created when missing.
    static DirectoryLocation fromPath(const std::filesystem::path& path);
    // The components of `path` below `anchor`, when `path` lies lexically below it (or is it).
    static std::optional<DirectoryLocation> below(const std::filesystem::path& anchor,
                                                  const std::filesystem::path& path);

    std::filesystem::path path() const;
    friend bool operator==(const DirectoryLocation&, const DirectoryLocation&) = default;
};

// Why a directory could not be opened: the error, the directory it concerns and, for refusals, why.
struct DirectoryFailure {
    std::error_code code;
    std::filesystem::path where;
    std::string detail;

    explicit operator bool() const noexcept { return static_cast<bool>(code); }
    // "<where> <detail>", or "<where>: <the error's message>" without a detail.
    std::string description() const;
};

// Directories created on the way get `mode` (0700 unless told otherwise). A missing component
// without `create` fails with ENOENT; a symlink with ELOOP; a refused one with untrustedDirectory.
// `trustedOwner`, when given, receives the anchor's owner, for walking further with
// openVerifiedSubdirectory.
platform::Directory openVerifiedDirectory(platform::FileSystem& fileSystem, const DirectoryLocation& location,
                                          bool create, DirectoryFailure& failure, mode_t mode = 0700,
                                          uid_t* trustedOwner = nullptr);

// One step of the walk from a directory already verified: the subdirectory, refused unless owned by
// `trustedOwner` or root and writable by nobody else.
platform::Directory openVerifiedSubdirectory(platform::FileSystem& fileSystem, const platform::Directory& parent,
                                             std::string_view name, uid_t trustedOwner, bool create,
                                             DirectoryFailure& failure, mode_t mode = 0700);

}  // namespace corvagate

template <>
struct std::is_error_code_enum<corvagate::StorageErrc> : std::true_type {};

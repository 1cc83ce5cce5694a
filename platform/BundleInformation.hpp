#pragma once

// What is known of a bundle directory ("Name.app", "Name.appex", "Name.xpc"): the identifier its
// Contents/Info.plist declares under "CFBundleIdentifier".
//
// The property list is read like any file another user controls: every directory from "/" down to
// Contents is opened without following a symbolic link, the file itself too, only a regular file of
// at most `infoPropertyListSizeCap` bytes is read, and it is parsed by libxml2 with network access
// and entity substitution off. Only the XML form is understood; a binary property list, malformed
// XML or a value that is not plain text gives no identifier.
//
// Code signatures: Linux has no code signing of programs or bundles, so there is no signing
// identifier, team identifier or code directory hash to report for a process. Whoever builds a
// process's identity from what the system says of it leaves those fields absent.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/FileSystem.hpp"

namespace corvagate::platform {

class BundleInformation {
public:
    virtual ~BundleInformation() = default;

    // The bundle's identifier; absent when the bundle cannot be read or declares none. Thread-safe.
    virtual std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle) const = 0;
};

class InfoPropertyListBundleInformation final : public BundleInformation {
public:
    static constexpr std::size_t infoPropertyListSizeCap = 1024u * 1024u;

    // The file system must outlive this object.
    explicit InfoPropertyListBundleInformation(FileSystem& fileSystem = LinuxFileSystem::shared())
        : fileSystem_(&fileSystem) {}

    static const InfoPropertyListBundleInformation& shared();

    // `bundle` must be absolute.
    std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle) const override;

private:
    FileSystem* fileSystem_;
};

// The text under "CFBundleIdentifier" in the top-level dictionary of an XML property list.
std::optional<std::string> bundleIdentifierFromPropertyList(std::string_view xml);

}  // namespace corvagate::platform

#pragma once

// The entitlements a bundle was built with. Linux has no code signatures, so nothing here is signed
// or verified: the build writes each bundle's entitlements beside its other resources, as
//
//   <bundle>/Contents/Resources/Entitlements.json
//   {"com.apple.developer.system-extension.install": true,
//    "com.apple.developer.networking.networkextension": ["content-filter-provider-systemextension"]}
//
// and the reader takes them from there. It is a check that the bundle was packaged as intended, not a
// security boundary: whoever can write the bundle can write its entitlements.
//
// The sidecar is read like a bundle's Info.plist: no symbolic link from "/" down to the file, only a
// regular file of at most `sidecarSizeCap` bytes. Its JSON object becomes the entitlement dictionary:
// booleans, texts, numbers, lists and objects, nested as written. A missing, linked, oversized or
// unreadable sidecar, text that is not JSON, a root that is not an object, or a null anywhere gives
// no entitlements at all.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

#include "platform/base/FileSystem.hpp"
#include "platform/base/PropertyListObject.hpp"

namespace corvagate::platform {

class EntitlementsReader {
public:
    virtual ~EntitlementsReader() = default;

    // The entitlement dictionary of the bundle at `code`; absent when it carries none that can be
    // read. Thread-safe.
    virtual std::optional<PropertyListObject::Dictionary> entitlements(const std::filesystem::path& code) const = 0;
};

class SidecarEntitlementsReader final : public EntitlementsReader {
public:
    static constexpr std::size_t sidecarSizeCap = 1024u * 1024u;

    // The file system must outlive this object.
    explicit SidecarEntitlementsReader(FileSystem& fileSystem = LinuxFileSystem::shared()) : fileSystem_(&fileSystem) {}

    static const SidecarEntitlementsReader& shared();

    // `code` must be absolute.
    std::optional<PropertyListObject::Dictionary> entitlements(const std::filesystem::path& code) const override;

private:
    FileSystem* fileSystem_;
};

// The entitlement dictionary of a sidecar's text, by the rules above.
std::optional<PropertyListObject::Dictionary> entitlementsFromJson(std::string_view json);

}  // namespace corvagate::platform

#pragma once

// What is known of a bundle directory ("Name.app", "Name.appex", "Name.xpc", "Name.systemextension"):
// the top-level values of its Contents/Info.plist, among them the identifier it declares under
// "CFBundleIdentifier".
//
// The property list is read like any file another user controls: every directory from "/" down to
// Contents is opened without following a symbolic link, the file itself too, only a regular file of
// at most `infoPropertyListSizeCap` bytes is read, and it is parsed by libxml2 with network access
// and entity substitution off. Only the XML form is understood; a binary property list, malformed
// XML or a value that is not plain text gives no identifier.
//
// Nothing signs a bundle on Linux, so whoever can write a bundle can give it any identifier. The
// identifier that vouches for a process (the network filter's, which rules of the built-in allowlist
// match) is therefore taken only from a bundle that no user but root can change. Owners and modes
// count only where the kernel keeps them: a FUSE file system reports whatever its server says, and
// any user can serve one (and, with "user_allow_other" in /etc/fuse.conf, show it to every user).
// Looking at a file there asks that server, which may never answer: the walk may wait as long as a
// user likes, and runs only where a read may wait.
//
// Code signatures: Linux has no code signing of programs or bundles, so there is no signing
// identifier, team identifier or code directory hash to report for a process. Whoever builds a
// process's identity from what the system says of it leaves those fields absent.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/base/FileSystem.hpp"
#include "platform/base/PropertyListObject.hpp"

namespace corvagate::platform {

class BundleInformation {
public:
    virtual ~BundleInformation() = default;

    // The bundle's identifier; absent when the bundle cannot be read or declares none. Thread-safe.
    virtual std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle) const = 0;
    // The same, only when no user but root can change it: "/", every directory below it down to the
    // bundle, the bundle, its Contents and Contents/Info.plist owned by root and writable by nobody
    // else (no write bit for group or others; a sticky bit does not make a directory safe), none of
    // them a symbolic link and none on a file system a user serves (onUserServedFileSystem).
    // Otherwise absent, and the property list is not read. Thread-safe.
    virtual std::optional<std::string> rootProtectedBundleIdentifier(const std::filesystem::path& bundle) const = 0;

    // The top-level dictionary of the bundle's Info.plist, every value typed as the list types it;
    // absent when the file cannot be read or does not read whole as a property list whose root is
    // a dictionary. Thread-safe.
    virtual std::optional<PropertyListObject::Dictionary> infoDictionary(const std::filesystem::path& bundle) const = 0;

    // The value under one top-level key; absent when the bundle has no readable Info.plist or no
    // such key.
    std::optional<PropertyListObject> infoDictionaryValue(const std::filesystem::path& bundle,
                                                          std::string_view key) const;
};

// Whether an open file or directory lies on a file system whose server a user may be: FUSE, whose
// "fuse" and "fuseblk" mounts both report FUSE_SUPER_MAGIC to fstatfs. Also true when fstatfs fails,
// since what cannot be told is not trusted. On FUSE, fstatfs itself may ask the server.
bool onUserServedFileSystem(int descriptor);
using UserServedFileSystemTest = std::function<bool(int descriptor)>;

class InfoPropertyListBundleInformation final : public BundleInformation {
public:
    static constexpr std::size_t infoPropertyListSizeCap = 1024u * 1024u;

    // The file system must outlive this object. Tests give a file-system test of their own: none of
    // them can mount a FUSE file system without a server.
    explicit InfoPropertyListBundleInformation(FileSystem& fileSystem = LinuxFileSystem::shared(),
                                               UserServedFileSystemTest userServed = onUserServedFileSystem)
        : fileSystem_(&fileSystem), userServed_(std::move(userServed)) {}

    static const InfoPropertyListBundleInformation& shared();

    // `bundle` must be absolute.
    std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle) const override;
    std::optional<std::string> rootProtectedBundleIdentifier(const std::filesystem::path& bundle) const override;
    std::optional<PropertyListObject::Dictionary> infoDictionary(const std::filesystem::path& bundle) const override;

private:
    std::optional<Bytes> readInfoPropertyList(const std::filesystem::path& bundle) const;

    FileSystem* fileSystem_;
    UserServedFileSystemTest userServed_;
};

// The text under "CFBundleIdentifier" in the top-level dictionary of an XML property list.
std::optional<std::string> bundleIdentifierFromPropertyList(std::string_view xml);

// The top-level dictionary of an XML property list: <string>, <integer> (decimal, 64-bit), <real>,
// <true/>, <false/>, <date> (ISO 8601), <data> (base64, white space allowed), <array> and <dict>,
// nested at most `propertyListNestingLimit` deep. Any other element anywhere, a value that does not
// read as its element says, or a root that is not a dictionary gives nothing. Of a key given twice,
// the first counts, as for the identifier above.
inline constexpr std::size_t propertyListNestingLimit = 64;
std::optional<PropertyListObject::Dictionary> infoDictionaryFromPropertyList(std::string_view xml);

// Reads `<directory>/<components...>/<name>` the way a bundle's files are read: every directory
// from "/" down and the file itself opened without following a symbolic link, only a regular file
// of at most `sizeCap` bytes. `directory` must be absolute; "." and ".." are refused.
FileContents readFileRefusingLinks(FileSystem& fileSystem, const std::filesystem::path& directory,
                                   std::initializer_list<std::string_view> components, std::string_view name,
                                   std::size_t sizeCap, std::error_code& error);

// The application bundle a program runs from: the nearest directory named "<name>.app" above its
// executable, else the executable's own folder. Lexical: nothing is opened.
std::filesystem::path mainBundleLocation(const std::filesystem::path& executable);
// The same for this process, from /proc/self/exe; the working directory when that cannot be read.
std::filesystem::path runningMainBundleLocation();

}  // namespace corvagate::platform

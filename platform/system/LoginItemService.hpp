#pragma once

// Programs started at every login of the desktop user. On Linux a login item is an XDG autostart
// entry, "$XDG_CONFIG_HOME/autostart/<identifier>.desktop" (".config" of userHomeDirectory's home when
// XDG_CONFIG_HOME is unset, empty or relative), written whole by atomic replace; its Exec= line names the program,
// quoted as the Desktop Entry format asks. Unregistering removes the entry.

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/base/FileSystem.hpp"
#include "platform/base/ProcessInformation.hpp"

namespace corvagate::platform {

// What went wrong, as a sentence for the user.
class LoginItemError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class LoginItemService {
public:
    virtual ~LoginItemService() = default;
    // Starts `executable` at each login from now on; throws LoginItemError when that cannot be set up.
    virtual void registerLoginItem(std::string_view identifier, const std::filesystem::path& executable) = 0;
    // Stops starting it; an item that is not registered is no error. Throws LoginItemError.
    virtual void unregisterLoginItem(std::string_view identifier) = 0;
};

class XdgAutostartLoginItemService final : public LoginItemService {
public:
    static XdgAutostartLoginItemService& shared();

    // The environment (XDG_CONFIG_HOME, HOME) and home directory come from the process information.
    explicit XdgAutostartLoginItemService(
        const ProcessInformation& processInformation = SystemProcessInformation::shared(),
        FileSystem& fileSystem = LinuxFileSystem::shared());

    void registerLoginItem(std::string_view identifier, const std::filesystem::path& executable) override;
    void unregisterLoginItem(std::string_view identifier) override;

    // The autostart directory; absent when there is neither a usable XDG_CONFIG_HOME nor a home.
    std::optional<std::filesystem::path> autostartDirectory() const;

    // The entry that starts the executable (UTF-8 text).
    static std::string desktopEntry(const std::filesystem::path& executable);
    // The path as one argument of an Exec= value: in double quotes, with `"`, "`", "$" and "\"
    // escaped by a backslash, "%" doubled, and the result escaped again as a string value.
    static std::string quotedExecArgument(std::string_view argument);

private:
    std::filesystem::path entryPath(std::string_view identifier) const;

    const ProcessInformation& processInformation_;
    FileSystem& fileSystem_;
};

}  // namespace corvagate::platform

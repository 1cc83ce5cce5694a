/*
 * Registers a program to start at login by writing a desktop entry into the user's autostart
 * directory, and unregisters it by deleting that file. Both operations derive the file's path from
 * the identifier in the same way, so the identifier alone ties them together and no record is kept
 * in memory. Failures reach the caller as LoginItemError.
 */
#include "platform/system/LoginItemService.hpp"

#include "foundation/Text.hpp"
#include "platform/base/UserHomeDirectory.hpp"

namespace corvagate::platform {

XdgAutostartLoginItemService& XdgAutostartLoginItemService::shared() {
    // Allocated once and never destroyed, so the reference stays valid even while other static
    // objects are torn down at exit.
    static auto* service = new XdgAutostartLoginItemService();
    return *service;
}

XdgAutostartLoginItemService::XdgAutostartLoginItemService(const ProcessInformation& processInformation,
                                                           FileSystem& fileSystem)
    : processInformation_(processInformation), fileSystem_(fileSystem) {}

std::optional<std::filesystem::path> XdgAutostartLoginItemService::autostartDirectory() const {
    const auto configHome = userConfigHome(processInformation_, fileSystem_);
    if (!configHome) return std::nullopt;
    return *configHome / "autostart";
}

std::filesystem::path XdgAutostartLoginItemService::entryPath(std::string_view identifier) const {
    const auto directory = autostartDirectory();
    if (!directory) throw LoginItemError("There is no home directory to keep the login item in.");
    // The identifier becomes a file name, so a slash could lead outside the autostart directory.
    // Refusing a leading dot covers "." and ".." as well as hidden files.
    if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier.front() == '.') {
        throw LoginItemError("\"" + std::string(identifier) + "\" is not a login item identifier.");
    }
    return *directory / (std::string(identifier) + ".desktop");
}

// Escapes in two passes, because a reader undoes the string escapes first and the argument quoting
// second. A "$" becomes "\$" and then "\\$", a single backslash ends up as four, and "100%"
// becomes "100%%".
std::string XdgAutostartLoginItemService::quotedExecArgument(std::string_view argument) {
    std::string quoted = "\"";
    for (const char character : argument) {
        if (character == '"' || character == '`' || character == '$' || character == '\\') quoted += '\\';
        if (character == '%') quoted += '%';
        quoted += character;
    }
    quoted += '"';
    // The value itself is a string: backslashes and control characters are escaped once more.
    std::string value;
    // A raw line break would end the Exec= line and let the rest of the path be read as further
    // lines of the entry. The surrounding quotes pass through unchanged.
    for (const char character : quoted) {
        switch (character) {
            case '\\':
                value += "\\\\";
                break;
            case '\n':
                value += "\\n";
                break;
            case '\t':
                value += "\\t";
                break;
            case '\r':
                value += "\\r";
                break;
            default:
                value += character;
        }
    }
    return value;
}

// Checks nothing about the path itself; registerLoginItem refuses relative and non-UTF-8 paths
// before calling this.
std::string XdgAutostartLoginItemService::desktopEntry(const std::filesystem::path& executable) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=CorvaGate Agent\n"
           "Comment=Asks about new network connections for the CorvaGate firewall\n"
           "Exec=" +
           quotedExecArgument(executable.string()) +
           "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

void XdgAutostartLoginItemService::registerLoginItem(std::string_view identifier,
                                                     const std::filesystem::path& executable) {
    // The identifier and the program path are both checked before the disk is touched, so a
    // refused call leaves an earlier entry as it was.
    const std::filesystem::path entry = entryPath(identifier);
    if (!executable.is_absolute()) {
        throw LoginItemError("The login item's program " + executable.string() + " is not an absolute path.");
    }
    // A desktop entry is UTF-8 text; a path that is not cannot be written into one.
    if (!isValidUtf8(executable.string())) {
        throw LoginItemError("The login item's program path is not valid UTF-8: " + repairUtf8(executable.string()));
    }
    if (auto error = fileSystem_.createDirectories(entry.parent_path())) {
        throw LoginItemError("Could not create " + entry.parent_path().string() + ": " + error.message());
    }
    // Registering the same identifier again replaces its entry, for example after the program has
    // moved. Mode 0600 lets only the owner read or write it.
    if (auto error = fileSystem_.writeAtomically(entry, std::string_view(desktopEntry(executable)), 0600)) {
        throw LoginItemError("Could not write " + entry.string() + ": " + error.message());
    }
}

void XdgAutostartLoginItemService::unregisterLoginItem(std::string_view identifier) {
    const std::filesystem::path entry = entryPath(identifier);
    const auto error = fileSystem_.removeFile(entry);
    // A missing entry counts as success, so unregistering twice is harmless. The autostart
    // directory itself stays.
    if (error && !isMissing(error)) throw LoginItemError("Could not remove " + entry.string() + ": " + error.message());
}

}  // namespace corvagate::platform

/*
 * Finds the console user by reading the seat's state file and picking out its ACTIVE_UID line,
 * then looks up that user's home directory on request. Nothing is cached, so two calls may give
 * different users. A read error, a missing key and a value that does not parse all come out as no
 * user.
 */
#include "platform/base/ConsoleUser.hpp"

#include <cstddef>
#include <string_view>
#include <system_error>

#include "foundation/NumberParsing.hpp"
#include "platform/base/ProcessInformation.hpp"

namespace corvagate::platform {

namespace {

// logind's seat files are a few hundred bytes of KEY=VALUE lines.
constexpr std::size_t seatStateSizeCap = 64u * 1024u;

// Returns the first match. A last line without a line feed still counts, since substr with npos
// takes the rest.
std::optional<std::string_view> valueOf(std::string_view contents, std::string_view key) {
    while (!contents.empty()) {
        const std::size_t end = contents.find('\n');
        const std::string_view line = contents.substr(0, end);
        // The size test comes first so that line[key.size()] is in range. Requiring '=' there
        // keeps "ACTIVE_UID" from matching a longer key that starts the same.
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=') {
            return line.substr(key.size() + 1);
        }
        if (end == std::string_view::npos) break;
        contents.remove_prefix(end + 1);
    }
    return std::nullopt;
}

}  // namespace

LinuxConsoleUser::LinuxConsoleUser(std::filesystem::path seatStatePath, FileSystem& fileSystem)
    : seatStatePath_(std::move(seatStatePath)), fileSystem_(&fileSystem) {}

LinuxConsoleUser& LinuxConsoleUser::shared() {
    static LinuxConsoleUser consoleUser;
    return consoleUser;
}

std::optional<uid_t> LinuxConsoleUser::userID() const {
    std::error_code error;
    const Bytes contents = fileSystem_->readFile(seatStatePath_, seatStateSizeCap, error);
    if (error) return std::nullopt;
    const std::string_view text(reinterpret_cast<const char*>(contents.data()), contents.size());
    const auto value = valueOf(text, "ACTIVE_UID");
    if (!value) return std::nullopt;
    const auto user = parseInteger<uid_t>(*value);
    // (uid_t)-1 is "no user" to every system call.
    if (!user || *user == static_cast<uid_t>(-1)) return std::nullopt;
    return user;
}

std::optional<std::string> LinuxConsoleUser::homeDirectory() const {
    const auto user = userID();
    if (!user) return std::nullopt;
    return homeDirectoryOfUser(*user);
}

}  // namespace corvagate::platform

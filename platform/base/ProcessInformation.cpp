/*
 * Takes a snapshot of the environment and arguments when the object is constructed, and asks the
 * system for the process identifier and home directory on each call. The user-database lookups
 * share one helper that grows its buffer until the entry fits, and both report a failed lookup as
 * absent.
 */
#include "platform/base/ProcessInformation.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <iterator>

extern char** environ;

namespace corvagate::platform {

namespace {

std::map<std::string, std::string> readEnvironment() {
    std::map<std::string, std::string> result;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        // Skips entries without an equals sign or with an empty name.
        if (equals == std::string_view::npos || equals == 0) continue;
        // Splits at the first equals sign only, so "A=b=c" gives "A" the value "b=c"; emplace
        // leaves an earlier definition in place.
        result.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return result;
}

std::vector<std::string> readCommandLine() {
    std::ifstream file("/proc/self/cmdline", std::ios::binary);
    const std::string contents((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < contents.size()) {
        std::size_t end = contents.find('\0', start);
        // Each argument ends in a NUL, so "a\0\0b\0" yields "a", "" and "b"; a last one without
        // its NUL runs to the end of the contents.
        if (end == std::string::npos) end = contents.size();
        arguments.emplace_back(contents, start, end - start);
        start = end + 1;
    }
    return arguments;
}

}  // namespace

SystemProcessInformation::SystemProcessInformation() : environment_(readEnvironment()), arguments_(readCommandLine()) {}

SystemProcessInformation::SystemProcessInformation(int argc, const char* const* argv)
    : environment_(readEnvironment()) {
    for (int i = 0; i < argc && argv[i] != nullptr; ++i) arguments_.emplace_back(argv[i]);
}

SystemProcessInformation& SystemProcessInformation::shared() {
    static SystemProcessInformation information;
    return information;
}

pid_t SystemProcessInformation::processIdentifier() const { return ::getpid(); }

std::optional<std::string> SystemProcessInformation::homeDirectory() const { return homeDirectoryOfUser(::geteuid()); }

namespace {

// The user-database entry that `look` (getpwuid_r or getpwnam_r with its key bound) finds, with
// room for it; null when there is none.
template <class Look>
const passwd* userEntry(passwd& entry, std::vector<char>& buffer, Look&& look) {
    const long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when it has no suggestion, and the size is only a starting point.
    buffer.resize(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    passwd* found = nullptr;
    while (true) {
        const int result = look(&entry, buffer.data(), buffer.size(), &found);
        // ERANGE means the entry did not fit. The buffer doubles, from 1024 to 2048 and so on,
        // until it holds at least 1 MiB; a further ERANGE ends the loop with found still null.
        if (result == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (result == EINTR) continue;
        break;
    }
    return found;
}

}  // namespace

std::optional<std::string> homeDirectoryOfUser(uid_t user) {
    passwd entry{};
    std::vector<char> buffer;
    // The strings of the found entry lie in buffer, so both locals must live until the directory
    // has been copied out.
    const passwd* found = userEntry(entry, buffer, [user](passwd* into, char* room, std::size_t size, passwd** result) {
        return ::getpwuid_r(user, into, room, size, result);
    });
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
    return std::string(found->pw_dir);
}

std::optional<uid_t> userIDOfAccount(const std::string& name) {
    passwd entry{};
    std::vector<char> buffer;
    const passwd* found =
        userEntry(entry, buffer, [&name](passwd* into, char* room, std::size_t size, passwd** result) {
            return ::getpwnam_r(name.c_str(), into, room, size, result);
        });
    if (found == nullptr) return std::nullopt;
    return found->pw_uid;
}

}  // namespace corvagate::platform

#include "platform/base/ProcessInformation.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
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
        if (equals == std::string_view::npos || equals == 0) continue;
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

std::optional<std::string> homeDirectoryOfUser(uid_t user) {
    long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 1024);
    passwd entry{};
    passwd* found = nullptr;
    while (true) {
        const int result = ::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found);
        if (result == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (result == EINTR) continue;
        break;
    }
    if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') return std::nullopt;
    return std::string(found->pw_dir);
}

}  // namespace corvagate::platform

#include "platform/base/UserHomeDirectory.hpp"

#include <unistd.h>

#include <system_error>

namespace corvagate::platform {

std::optional<std::filesystem::path> userHomeDirectory(const ProcessInformation& processInformation,
                                                       FileSystem& fileSystem, uid_t user) {
    const auto& environment = processInformation.environment();
    if (const auto home = environment.find("HOME"); home != environment.end()) {
        const std::filesystem::path path(home->second);
        if (path.is_absolute()) {
            std::error_code error;
            const FileStatus status = fileSystem.status(path, error);
            if (!error && status.exists && status.kind == FileKind::directory && status.owner == user) {
                return path.lexically_normal();
            }
        }
    }
    if (auto entry = processInformation.homeDirectory()) return std::filesystem::path(*entry).lexically_normal();
    return std::nullopt;
}

std::optional<std::filesystem::path> userConfigHome(const ProcessInformation& processInformation,
                                                    FileSystem& fileSystem) {
    const auto& environment = processInformation.environment();
    if (const auto found = environment.find("XDG_CONFIG_HOME");
        found != environment.end() && std::filesystem::path(found->second).is_absolute()) {
        return std::filesystem::path(found->second);
    }
    const auto home = userHomeDirectory(processInformation, fileSystem, ::geteuid());
    if (!home || home->empty()) return std::nullopt;
    return *home / ".config";
}

}  // namespace corvagate::platform

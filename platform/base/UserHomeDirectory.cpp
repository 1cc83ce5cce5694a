/*
 * Works out a user's home, configuration and runtime directories from the environment, with a
 * fallback for each. userConfigHome builds on userHomeDirectory when its own variable is unusable.
 * userRuntimeDirectory stands apart: it asks the system directly and may create its directory,
 * while the other two only look.
 */
#include "platform/base/UserHomeDirectory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace corvagate::platform {

namespace {

// A real directory (no link), ours, no access for group or others.
bool isPrivateDirectory(const std::filesystem::path& path) {
    struct stat info {};
    // lstat looks at the link itself, so a symlink to a private directory fails the S_ISDIR test.
    // For the mode, 0700 & 077 is 0 and passes; 0750 & 077 is 050 and fails.
    if (::lstat(path.c_str(), &info) != 0) return false;
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

}  // namespace

std::optional<std::filesystem::path> userHomeDirectory(const ProcessInformation& processInformation,
                                                       FileSystem& fileSystem, uid_t user) {
    const auto& environment = processInformation.environment();
    if (const auto home = environment.find("HOME"); home != environment.end()) {
        const std::filesystem::path path(home->second);
        if (path.is_absolute()) {
            std::error_code error;
            const FileStatus status = fileSystem.status(path, error);
            // The owner test rejects a HOME carried over from another account, as can happen under
            // sudo.
            if (!error && status.exists && status.kind == FileKind::directory && status.owner == user) {
                return path.lexically_normal();
            }
        }
    }
    // `user` plays no part in this fallback.
    if (auto entry = processInformation.homeDirectory()) return std::filesystem::path(*entry).lexically_normal();
    return std::nullopt;
}

std::optional<std::filesystem::path> userConfigHome(const ProcessInformation& processInformation,
                                                    FileSystem& fileSystem) {
    const auto& environment = processInformation.environment();
    if (const auto found = environment.find("XDG_CONFIG_HOME");
        found != environment.end() && std::filesystem::path(found->second).is_absolute()) {
        // Taken without checking that it exists or who owns it.
        return std::filesystem::path(found->second);
    }
    const auto home = userHomeDirectory(processInformation, fileSystem, ::geteuid());
    // An empty home would turn into the relative path ".config", resolved against the working
    // directory.
    if (!home || home->empty()) return std::nullopt;
    return *home / ".config";
}

std::optional<std::filesystem::path> userRuntimeDirectory(const ProcessInformation& processInformation) {
    const auto& environment = processInformation.environment();
    if (auto runtime = environment.find("XDG_RUNTIME_DIR"); runtime != environment.end()) {
        const std::filesystem::path directory(runtime->second);
        if (directory.is_absolute() && isPrivateDirectory(directory)) return directory;
    }
    std::filesystem::path temporary = "/tmp";
    if (auto tmp = environment.find("TMPDIR");
        tmp != environment.end() && !tmp->second.empty() && std::filesystem::path(tmp->second).is_absolute()) {
        temporary = tmp->second;
    }
    const auto directory = temporary / ("corvagate-" + std::to_string(::geteuid()));
    // For user 1000 this is /tmp/corvagate-1000 by default. EEXIST is normal after an earlier run,
    // but another account could have made that name first, hence the check that follows.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    if (!isPrivateDirectory(directory)) return std::nullopt;
    return directory;
}

}  // namespace corvagate::platform

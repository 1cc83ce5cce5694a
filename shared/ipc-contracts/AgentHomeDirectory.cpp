/*
 * Chooses the user's home directory from two sources, tried in order, and returns it in normalised
 * form. A HOME that fails a test is passed over without an error.
 */
#include "ipc-contracts/AgentHomeDirectory.hpp"

#include <system_error>

namespace corvagate {

std::optional<std::filesystem::path> agentHomeDirectory(const platform::ProcessInformation& processInformation,
                                                        platform::FileSystem& fileSystem, uid_t user) {
    const auto& environment = processInformation.environment();
    if (const auto home = environment.find("HOME"); home != environment.end()) {
        const std::filesystem::path path(home->second);
        if (path.is_absolute()) {
            std::error_code error;
            const platform::FileStatus status = fileSystem.status(path, error);
            if (!error && status.exists && status.kind == platform::FileKind::directory && status.owner == user) {
                return path.lexically_normal();
            }
        }
    }
    // This entry is not checked against the file system. Normalising works on the text alone:
    // "/home/a/../b" becomes "/home/b".
    if (auto entry = processInformation.homeDirectory()) return std::filesystem::path(*entry).lexically_normal();
    return std::nullopt;
}

}  // namespace corvagate

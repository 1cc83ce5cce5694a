#pragma once

// The home in which a program of the desktop user (the agent, the main application) finds the
// shared container, and so its stores and the prompt client.

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "platform/FileSystem.hpp"
#include "platform/ProcessInformation.hpp"

namespace corvagate {

// Such a program runs as the desktop user, so unlike the root programs it trusts its own session:
// $HOME when it is absolute and names a directory (not a symlink) that belongs to `user`;
// otherwise the user database's home of the running user. Absent when neither gives one.
std::optional<std::filesystem::path> agentHomeDirectory(const platform::ProcessInformation& processInformation,
                                                        platform::FileSystem& fileSystem, uid_t user);

}  // namespace corvagate

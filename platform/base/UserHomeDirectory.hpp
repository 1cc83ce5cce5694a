#pragma once

// The home of every file a program of the desktop user (the agent, the main application) keeps for
// that user: the shared container it finds there, its settings and its login item.

#include <sys/types.h>

#include <filesystem>
#include <optional>

#include "platform/base/FileSystem.hpp"
#include "platform/base/ProcessInformation.hpp"

namespace corvagate::platform {

// Such a program runs as the desktop user, so unlike the root programs it trusts its own session:
// $HOME when it is absolute and names a directory (not a symlink) that belongs to `user`;
// otherwise the user database's home of the running user. Absent when neither gives one.
std::optional<std::filesystem::path> userHomeDirectory(const ProcessInformation& processInformation,
                                                       FileSystem& fileSystem, uid_t user);

// Where such a program keeps its configuration files: $XDG_CONFIG_HOME when it is an absolute path
// (a relative value is invalid by the base-directory rules and is ignored), else ".config" in the
// running user's userHomeDirectory. Absent without either.
std::optional<std::filesystem::path> userConfigHome(const ProcessInformation& processInformation,
                                                    FileSystem& fileSystem);

// Where such a program keeps what lives only while it runs (its locks, its local sockets): a
// directory only this user can change, never one that others can write into. $XDG_RUNTIME_DIR when
// it is an absolute path to such a directory, else "corvagate-<uid>" (0700, ours, no link), made if
// needed, in $TMPDIR or /tmp. Absent when neither will do.
std::optional<std::filesystem::path> userRuntimeDirectory(const ProcessInformation& processInformation);

}  // namespace corvagate::platform

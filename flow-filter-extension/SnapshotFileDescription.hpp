#pragma once

// The line that describes a snapshot file when loading it failed, so that the log shows what was
// there: "Inspecting <label>. path=<path> exists=<true|false> size=<bytes> modified=<date>".

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/FileSystem.hpp"

namespace corvagate {

// Without a path: "path=<nil> exists=false size=0 modified=<none>". Size and modification date are
// the entry's own (a symbolic link is not followed), 0 and "<none>" when they cannot be read; the
// date is in the current locale's medium date and time styles.
std::string snapshotFileDescriptionText(std::string_view label, const std::optional<std::filesystem::path>& path,
                                        platform::FileSystem& fileSystem);

}  // namespace corvagate

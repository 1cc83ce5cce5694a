/*
 * Builds its one-line account from two separate looks at the path, a status read for size and date
 * and an existence query, and turns a failed read into placeholder values instead of an error.
 */
#include "flow-filter-extension/SnapshotFileDescription.hpp"

#include <system_error>

#include "foundation/Dates.hpp"

namespace corvagate {

std::string snapshotFileDescriptionText(std::string_view label, const std::optional<std::filesystem::path>& path,
                                        platform::FileSystem& fileSystem) {
    std::string text = "Inspecting " + std::string(label) + ". path=";
    if (!path) return text + "<nil> exists=false size=0 modified=<none>";
    std::error_code error;
    const platform::FileStatus status = fileSystem.status(*path, error);
    const bool haveAttributes = !error && status.exists;
    text += path->string();
    // Asked separately from the status read, so this answer does not depend on haveAttributes.
    text += fileSystem.exists(*path) ? " exists=true" : " exists=false";
    text += " size=" + std::to_string(haveAttributes ? status.size : 0);
    text += " modified=" + (haveAttributes ? localizedMediumDateTime(status.modificationTime) : std::string("<none>"));
    return text;
}

}  // namespace corvagate

/*
 * Plants hidden files named like a writer's temporaries, and reports later which of them remain.
 * Age is what separates the two sorts: the stale ones get an old timestamp, the fresh one keeps
 * its creation time.
 */
#include "testing/StaleTemporaries.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <stdexcept>

namespace corvagate::platform {

namespace {

// The unnamed stream closes at the end of its statement, so the content is written before the
// check.
std::filesystem::path plant(const std::filesystem::path& path) {
    std::ofstream(path) << "partial";
    if (!std::filesystem::exists(path)) throw std::runtime_error("cannot plant " + path.string());
    return path;
}

}  // namespace

StaleTemporaries::StaleTemporaries(const std::filesystem::path& directory, const std::vector<std::string>& documents) {
    std::filesystem::create_directories(directory);
    // Access and modification time, in seconds since 1970: a moment in September 2001.
    const timespec longAgo[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    for (const auto& document : documents) {
        const auto path = plant(directory / ("." + document + ".tmp-0123456789abcdef"));
        if (::utimensat(AT_FDCWD, path.c_str(), longAgo, AT_SYMLINK_NOFOLLOW) != 0) {
            throw std::runtime_error("cannot date back " + path.string());
        }
        stale_.push_back(path);
    }
    // The different suffix keeps this apart from the first document's stale file. Without
    // documents the path stays empty and writeUnderWayKept() returns false.
    if (!documents.empty()) writeUnderWay_ = plant(directory / ("." + documents.front() + ".tmp-fedcba9876543210"));
}

std::vector<std::filesystem::path> StaleTemporaries::left() const {
    std::vector<std::filesystem::path> result;
    for (const auto& path : stale_) {
        if (std::filesystem::exists(path)) result.push_back(path);
    }
    return result;
}

}  // namespace corvagate::platform

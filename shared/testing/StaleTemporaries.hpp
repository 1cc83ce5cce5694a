#pragma once

// What a program finds in its container after a writer was killed: a stale temporary of each of
// its documents (dated years back), and a fresh one of the first document, which may belong to a
// write under way and must be left alone.

#include <filesystem>
#include <string>
#include <vector>

namespace corvagate::platform {

class StaleTemporaries {
public:
    // Creates `directory` when needed. Throws std::runtime_error when a file cannot be planted.
    StaleTemporaries(const std::filesystem::path& directory, const std::vector<std::string>& documents);

    // The stale temporaries still there: none once they were cleaned up.
    std::vector<std::filesystem::path> left() const;
    bool writeUnderWayKept() const { return std::filesystem::exists(writeUnderWay_); }

private:
    std::vector<std::filesystem::path> stale_;
    std::filesystem::path writeUnderWay_;
};

}  // namespace corvagate::platform

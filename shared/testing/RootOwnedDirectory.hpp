#pragma once

// A fresh directory (0755) that no user but root can change, nor any directory above it: for tests of
// what trusts only such places, which a temporary directory under the world-writable /tmp is not.
// Made under /run, else beside the test program, whichever is owned by root and writable by nobody
// else all the way up; removed with everything in it when the object goes away. Without root, or
// without such a place, there is none and `unavailable()` says why (a test skips with it).

#include <filesystem>
#include <optional>
#include <string>

namespace corvagate::platform {

class RootOwnedDirectory {
public:
    explicit RootOwnedDirectory(const std::string& prefix = "corvagate");
    RootOwnedDirectory(const RootOwnedDirectory&) = delete;
    RootOwnedDirectory& operator=(const RootOwnedDirectory&) = delete;
    ~RootOwnedDirectory();

    const std::filesystem::path& path() const { return path_; }
    const std::optional<std::string>& unavailable() const { return unavailable_; }

private:
    std::filesystem::path path_;
    std::optional<std::string> unavailable_;
};

}  // namespace corvagate::platform

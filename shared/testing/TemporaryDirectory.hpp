#pragma once

// A fresh private directory (0700) for tests and scratch work, removed with everything in it when
// the object goes away.

#include <filesystem>
#include <set>
#include <string>

namespace corvagate::platform {

class TemporaryDirectory {
public:
    // Created under $TMPDIR, else /tmp, as "<prefix>.XXXXXX". Throws std::system_error on failure.
    explicit TemporaryDirectory(const std::string& prefix = "corvagate");
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
    ~TemporaryDirectory();

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The whole contents of a file, byte for byte; empty when it cannot be read.
std::string readWholeFile(const std::filesystem::path& path);

// Every file and folder below root, at any depth.
std::set<std::filesystem::path> pathsBelow(const std::filesystem::path& root);

}  // namespace corvagate::platform

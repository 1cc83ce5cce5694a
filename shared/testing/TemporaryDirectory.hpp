#pragma once

// A fresh private directory (0700) for tests and scratch work, removed with everything in it when
// the object goes away.

#include <filesystem>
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

}  // namespace corvagate::platform

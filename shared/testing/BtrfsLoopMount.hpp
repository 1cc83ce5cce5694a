#pragma once

// A btrfs file system on a loop device, mounted for the test, with two subvolumes, "one" and "two":
// stat reports each subvolume's own device, the kernel's records the file system's, and both number
// their inodes alike (the first file of each is 257). Unmounted when the object goes away.

#include <filesystem>
#include <optional>
#include <string>

namespace corvagate::platform {

class BtrfsLoopMount {
public:
    // The image and the mount point go in `directory`.
    explicit BtrfsLoopMount(const std::filesystem::path& directory);
    ~BtrfsLoopMount();
    BtrfsLoopMount(const BtrfsLoopMount&) = delete;
    BtrfsLoopMount& operator=(const BtrfsLoopMount&) = delete;

    // Why it could not be made here (not root, no btrfs-progs, no loop devices); the test skips.
    const std::optional<std::string>& unavailable() const { return unavailable_; }
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path image_, root_;
    bool mounted_ = false;
    std::optional<std::string> unavailable_;
};

}  // namespace corvagate::platform

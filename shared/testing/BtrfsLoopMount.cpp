/*
 * Formats an image file as btrfs and mounts it through a loop device by running the system tools
 * in turn. A failed check or command leaves its reason in unavailable_ instead of throwing, so a
 * caller looks at unavailable() before using root().
 */
#include "testing/BtrfsLoopMount.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <fstream>

#include "platform/base/CommandRunner.hpp"

namespace corvagate::platform {

namespace fs = std::filesystem;

BtrfsLoopMount::BtrfsLoopMount(const fs::path& directory) : image_(directory / "btrfs.img"), root_(directory / "mnt") {
    if (::geteuid() != 0) {
        unavailable_ = "mounting a loop device needs root";
        return;
    }
    for (const char* tool : {"/usr/sbin/mkfs.btrfs", "/usr/bin/btrfs"}) {
        if (::access(tool, X_OK) != 0) {
            unavailable_ = std::string(tool) + " is not installed (btrfs-progs)";
            return;
        }
    }
    std::ofstream(image_).close();
    // Growing the empty file to 134,217,728 bytes gives mkfs.btrfs a device size without any data
    // being written.
    fs::resize_file(image_, 128 * 1024 * 1024);
    fs::create_directories(root_);
    if (const auto made = runCommand("/usr/sbin/mkfs.btrfs", {"-q", image_.string()}); made.exitStatus != 0) {
        unavailable_ = "mkfs.btrfs failed: " + made.errorText;
        return;
    }
    if (const auto mounted = runCommand("/usr/bin/mount", {"-o", "loop", image_.string(), root_.string()});
        mounted.exitStatus != 0) {
        unavailable_ = "this machine cannot mount a loop device: " + mounted.errorText;
        return;
    }
    // Set before the subvolumes are created, so a failure there still leaves the destructor to
    // unmount.
    mounted_ = true;
    for (const char* subvolume : {"one", "two"}) {
        const auto made = runCommand("/usr/bin/btrfs", {"subvolume", "create", (root_ / subvolume).string()});
        if (made.exitStatus != 0) unavailable_ = "btrfs subvolume create failed: " + made.errorText;
    }
}

BtrfsLoopMount::~BtrfsLoopMount() {
    // MNT_DETACH detaches the mount even while files in it are open, where a plain unmount would
    // fail as busy.
    if (mounted_) ::umount2(root_.c_str(), MNT_DETACH);
}

}  // namespace corvagate::platform

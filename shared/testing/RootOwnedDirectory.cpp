/*
 * Makes a randomly named directory under the first base whose whole chain up to the filesystem
 * root passes an lstat check, and deletes the tree in the destructor. The constructor ends with
 * either path_ or unavailable_ set, and the destructor acts only on a set path_.
 */
#include "testing/RootOwnedDirectory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/base/FileSystem.hpp"

namespace corvagate::platform {

namespace {

// For /run this checks /run, then /. lstat describes a symbolic link itself, so a link anywhere in
// the chain fails the S_ISDIR test.
bool onlyRootCanChangeUpToTheRoot(const std::filesystem::path& directory) {
    for (std::filesystem::path at = directory;; at = at.parent_path()) {
        struct stat status {};
        if (::lstat(at.c_str(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != 0 ||
            (status.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return false;
        if (at == at.root_path()) return true;
    }
}

}  // namespace

RootOwnedDirectory::RootOwnedDirectory(const std::string& prefix) {
    if (::geteuid() != 0) {
        unavailable_ = "needs root, to make a directory only root can change";
        return;
    }
    std::error_code error;
    // On failure the path stays empty, as does its parent, and the loop skips that base.
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    for (const std::filesystem::path& base : {std::filesystem::path("/run"), program.parent_path()}) {
        if (base.empty() || !base.is_absolute() || !onlyRootCanChangeUpToTheRoot(base)) continue;
        std::string pattern = (base / (prefix + ".XXXXXX")).string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) == nullptr) continue;
        // mkdtemp creates the directory with mode 0700, which would shut out other users' reads.
        if (::chmod(buffer.data(), 0755) != 0) {
            ::rmdir(buffer.data());
            continue;
        }
        path_ = buffer.data();
        return;
    }
    unavailable_ = "neither /run nor the test program's folder is owned by root and writable by nobody else";
}

RootOwnedDirectory::~RootOwnedDirectory() {
    if (!path_.empty()) LinuxFileSystem::shared().removeTree(path_);
}

}  // namespace corvagate::platform

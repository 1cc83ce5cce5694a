/*
 * Makes a uniquely named scratch directory that lives as long as its object, and offers helpers to
 * read a file whole and list a tree.
 */
#include "testing/TemporaryDirectory.hpp"

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>
#include <vector>

#include "platform/base/FileSystem.hpp"

namespace corvagate::platform {

TemporaryDirectory::TemporaryDirectory(const std::string& prefix) {
    const char* base = ::getenv("TMPDIR");
    std::string pattern =
        (base != nullptr && base[0] != '\0' ? std::string(base) : std::string("/tmp")) + "/" + prefix + ".XXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs a writable, null-terminated copy; the
    // finished name is then read back from that buffer.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::system_error(errno, std::system_category(), "Cannot create a temporary directory");
    }
    path_ = buffer.data();
}

TemporaryDirectory::~TemporaryDirectory() { LinuxFileSystem::shared().removeTree(path_); }

std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::set<std::filesystem::path> pathsBelow(const std::filesystem::path& root) {
    std::set<std::filesystem::path> entries;
    // Entries keep root as their prefix, and links to directories are listed but not followed.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) entries.insert(entry.path());
    return entries;
}

}  // namespace corvagate::platform

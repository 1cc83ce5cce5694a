#include "testing/TemporaryDirectory.hpp"

#include <stdlib.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "platform/FileSystem.hpp"

namespace corvagate::platform {

TemporaryDirectory::TemporaryDirectory(const std::string& prefix) {
    const char* base = ::getenv("TMPDIR");
    std::string pattern =
        (base != nullptr && base[0] != '\0' ? std::string(base) : std::string("/tmp")) + "/" + prefix + ".XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) {
        throw std::system_error(errno, std::system_category(), "Cannot create a temporary directory");
    }
    path_ = buffer.data();
}

TemporaryDirectory::~TemporaryDirectory() { LinuxFileSystem::shared().removeTree(path_); }

}  // namespace corvagate::platform

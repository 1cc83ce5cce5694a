#include "platform/netfilter/SocketProcessFinder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvagate::platform {

namespace {

struct DirectoryCloser {
    void operator()(DIR* directory) const { ::closedir(directory); }
};
using Directory = std::unique_ptr<DIR, DirectoryCloser>;

template <typename Number>
std::optional<Number> decimal(std::string_view text) {
    Number value{};
    if (text.empty()) return std::nullopt;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> readLinkAt(int directory, const char* name) {
    char buffer[64];
    const ssize_t length = ::readlinkat(directory, name, buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
    return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace

std::optional<std::uint64_t> socketInodeOfLink(std::string_view linkText) {
    constexpr std::string_view prefix = "socket:[";
    if (linkText.size() <= prefix.size() + 1 || !linkText.starts_with(prefix) || !linkText.ends_with(']')) {
        return std::nullopt;
    }
    return decimal<std::uint64_t>(linkText.substr(prefix.size(), linkText.size() - prefix.size() - 1));
}

SocketProcessFinder::SocketProcessFinder(std::filesystem::path procRoot, std::size_t cacheCapacity)
    : procRoot_(std::move(procRoot)), cacheCapacity_(cacheCapacity) {}

bool SocketProcessFinder::stillHolds(const Holder& holder, std::uint64_t socketInode) const {
    const std::string path =
        (procRoot_ / std::to_string(holder.pid) / "fd" / std::to_string(holder.descriptor)).string();
    char buffer[64];
    const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return false;
    return socketInodeOfLink(std::string_view(buffer, static_cast<std::size_t>(length))) == socketInode;
}

std::optional<pid_t> SocketProcessFinder::find(std::uint64_t socketInode, uid_t owner) {
    {
        std::lock_guard lock(mutex_);
        if (const auto found = cache_.find(socketInode); found != cache_.end()) {
            if (stillHolds(found->second, socketInode)) return found->second.pid;
            cache_.erase(found);
        }
    }
    const auto holder = scan(socketInode, owner);
    if (!holder) return std::nullopt;
    return holder->pid;
}

std::optional<SocketProcessFinder::Holder> SocketProcessFinder::scanProcess(int procDescriptor, const char* pidText,
                                                                            pid_t pid, std::uint64_t socketInode,
                                                                            uid_t owner,
                                                                            std::vector<Seen>& seen) const {
    struct stat status {};
    if (::fstatat(procDescriptor, pidText, &status, 0) != 0 || status.st_uid != owner) return std::nullopt;
    const std::string fdPath = (procRoot_ / pidText / "fd").string();
    const Directory descriptors(::opendir(fdPath.c_str()));
    if (!descriptors) return std::nullopt;
    std::optional<Holder> result;
    while (const dirent* fdEntry = ::readdir(descriptors.get())) {
        const auto descriptor = decimal<int>(fdEntry->d_name);
        if (!descriptor) continue;
        const auto link = readLinkAt(::dirfd(descriptors.get()), fdEntry->d_name);
        const auto inode = link ? socketInodeOfLink(*link) : std::nullopt;
        if (!inode) continue;
        seen.emplace_back(*inode, Holder{pid, *descriptor});
        if (*inode == socketInode && !result) result = Holder{pid, *descriptor};
    }
    return result;
}

std::optional<SocketProcessFinder::Holder> SocketProcessFinder::scan(std::uint64_t socketInode, uid_t owner) {
    std::optional<Holder> result;
    // A program that opened one connection is likely to open the next, often on the descriptor
    // number its last one had: those descriptors are read first, then those processes whole.
    std::vector<Holder> recent;
    {
        std::lock_guard lock(mutex_);
        recent.assign(recentHolders_.begin(), recentHolders_.end());
    }
    for (const Holder& holder : recent) {
        if (stillHolds(holder, socketInode)) {
            remember({{socketInode, holder}}, holder);
            return holder;
        }
    }
    const Directory proc(::opendir(procRoot_.c_str()));
    if (!proc) return std::nullopt;
    const int procDescriptor = ::dirfd(proc.get());
    std::vector<Seen> seen;
    std::vector<pid_t> recentPids;
    for (const Holder& holder : recent) {
        if (std::find(recentPids.begin(), recentPids.end(), holder.pid) == recentPids.end()) {
            recentPids.push_back(holder.pid);
        }
    }
    for (const pid_t pid : recentPids) {
        if (result) break;
        result = scanProcess(procDescriptor, std::to_string(pid).c_str(), pid, socketInode, owner, seen);
    }
    if (result) {
        remember(seen, result);
        return result;
    }
    // A socket not seen before most often belongs to a process started just now, and pids are
    // handed out in rising order: the newest processes are looked at first, so that finding it
    // does not take longer the more processes the machine has.
    std::vector<pid_t> pids;
    while (const dirent* entry = ::readdir(proc.get())) {
        const auto pid = decimal<pid_t>(entry->d_name);
        if (pid && *pid > 0 && std::find(recentPids.begin(), recentPids.end(), *pid) == recentPids.end()) {
            pids.push_back(*pid);
        }
    }
    std::sort(pids.begin(), pids.end(), std::greater<>());
    for (const pid_t pid : pids) {
        result = scanProcess(procDescriptor, std::to_string(pid).c_str(), pid, socketInode, owner, seen);
        if (result) break;
    }
    remember(seen, result);
    return result;
}

void SocketProcessFinder::remember(const std::vector<Seen>& seen, const std::optional<Holder>& found) {
    std::lock_guard lock(mutex_);
    if (cache_.size() + seen.size() > cacheCapacity_) cache_.clear();
    for (const auto& [inode, holder] : seen) {
        if (cache_.size() < cacheCapacity_) cache_.insert_or_assign(inode, holder);
    }
    if (found) {
        std::erase_if(recentHolders_, [&](const Holder& holder) {
            return holder.pid == found->pid && holder.descriptor == found->descriptor;
        });
        recentHolders_.push_front(*found);
        if (recentHolders_.size() > recentHolderCount) recentHolders_.pop_back();
    }
}

std::size_t SocketProcessFinder::cachedCount() const {
    std::lock_guard lock(mutex_);
    return cache_.size();
}

}  // namespace corvagate::platform

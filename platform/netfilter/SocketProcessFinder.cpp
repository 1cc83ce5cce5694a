#include "platform/netfilter/SocketProcessFinder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/process/ProcProcess.hpp"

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

// The user the process runs for: the real one of the "Uid:" line of its status, the ninth line,
// after a name of at most 64 bytes. The kernel makes the whole file for any read, so one read of
// its start is all a process costs here.
std::optional<uid_t> realUserOf(int procDescriptor, const char* pidText) {
    const std::string path = std::string(pidText) + "/status";
    const int descriptor = ::openat(procDescriptor, path.c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return std::nullopt;
    char buffer[1024];
    const ssize_t length = ::read(descriptor, buffer, sizeof buffer);
    ::close(descriptor);
    if (length <= 0) return std::nullopt;
    const auto ids = parseProcStatusIds(std::string_view(buffer, static_cast<std::size_t>(length)));
    if (!ids) return std::nullopt;
    return ids->realUserID;
}

}  // namespace

std::optional<std::uint64_t> socketInodeOfLink(std::string_view linkText) {
    constexpr std::string_view prefix = "socket:[";
    if (linkText.size() <= prefix.size() + 1 || !linkText.starts_with(prefix) || !linkText.ends_with(']')) {
        return std::nullopt;
    }
    return decimal<std::uint64_t>(linkText.substr(prefix.size(), linkText.size() - prefix.size() - 1));
}

SocketProcessFinder::SocketProcessFinder(std::filesystem::path procRoot, std::size_t cacheCapacity,
                                         std::size_t otherUserShare, std::filesystem::path subordinateUserIDs)
    : procRoot_(std::move(procRoot)),
      cacheCapacity_(cacheCapacity),
      otherUserShare_(otherUserShare),
      subordinates_(std::move(subordinateUserIDs)) {}

bool SocketProcessFinder::stillHolds(const Holder& holder, std::uint64_t socketInode) const {
    const std::string path =
        (procRoot_ / std::to_string(holder.pid) / "fd" / std::to_string(holder.descriptor)).string();
    char buffer[64];
    const ssize_t length = ::readlink(path.c_str(), buffer, sizeof buffer);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return false;
    return socketInodeOfLink(std::string_view(buffer, static_cast<std::size_t>(length))) == socketInode;
}

std::optional<pid_t> SocketProcessFinder::find(std::uint64_t socketInode, uid_t owner, const Late& late,
                                               std::vector<pid_t>* everyHolder) {
    return find(socketInode, owner, late, everyHolder, Search{});
}

std::optional<pid_t> SocketProcessFinder::find(std::uint64_t socketInode, uid_t owner, const Late& late,
                                               std::vector<pid_t>* everyHolder, Search search) {
    std::vector<Holder> holders;
    {
        std::lock_guard lock(mutex_);
        const auto& cache = cache_[static_cast<std::size_t>(search.among)];
        if (const auto found = cache.find(socketInode); found != cache.end() && found->second.owner == owner)
            holders = found->second.holders;
    }
    const bool cachedHolds = !holders.empty() && std::all_of(holders.begin(), holders.end(), [&](const Holder& holder) {
        return stillHolds(holder, socketInode);
    });
    if (!cachedHolds) holders = scan(socketInode, owner, search.among, late);
    // Newest first, so the service manager, pid 1, comes last.
    if (search.leavesOutServiceManager && holders.size() > 1 && holders.back().pid == serviceManager)
        holders.pop_back();
    if (everyHolder) {
        everyHolder->clear();
        for (const Holder& holder : holders) everyHolder->push_back(holder.pid);
    }
    return agreeingHolder(holders);
}

std::optional<pid_t> SocketProcessFinder::agreeingHolder(const std::vector<Holder>& holders) const {
    if (holders.empty()) return std::nullopt;
    if (holders.size() == 1) return holders.front().pid;
    std::optional<ProcExecutableFile> first;
    for (const Holder& holder : holders) {
        const std::string executable = (procRoot_ / std::to_string(holder.pid) / "exe").string();
        const std::optional<ProcExecutableFile> file = readExecutableFile(AT_FDCWD, executable.c_str());
        if (!file) return std::nullopt;
        if (!first) {
            first = file;
        } else if (file->deviceMajor != first->deviceMajor || file->deviceMinor != first->deviceMinor ||
                   file->inode != first->inode) {
            return std::nullopt;
        }
    }
    return holders.front().pid;
}

std::optional<std::vector<SocketProcessFinder::Held>> SocketProcessFinder::socketsOf(
    const char* pidText, std::size_t& share, std::uint64_t socketInode, std::size_t room, bool& full) const {
    const std::string fdPath = (procRoot_ / pidText / "fd").string();
    const Directory descriptors(::opendir(fdPath.c_str()));
    std::vector<Held> sockets;
    if (!descriptors) return sockets;
    while (const dirent* fdEntry = ::readdir(descriptors.get())) {
        const auto descriptor = decimal<int>(fdEntry->d_name);
        if (!descriptor) continue;
        if (share == 0) return std::nullopt;
        --share;
        const auto link = readLinkAt(::dirfd(descriptors.get()), fdEntry->d_name);
        const auto inode = link ? socketInodeOfLink(*link) : std::nullopt;
        if (!inode) continue;
        // A user's thousands of processes with thousands of sockets each would take hundreds of
        // megabytes here, for each scan under way: past the cache's capacity, only the socket looked for.
        if (*inode != socketInode && sockets.size() >= room) {
            full = true;
            continue;
        }
        sockets.push_back(Held{*inode, *descriptor});
    }
    return sockets;
}

void SocketProcessFinder::note(pid_t pid, const std::vector<Held>& sockets, std::uint64_t socketInode, Seen& seen,
                               std::size_t& noted, bool& full) const {
    for (const Held& held : sockets) {
        if (held.inode != socketInode && noted >= cacheCapacity_) {
            full = true;
            continue;
        }
        std::vector<Holder>& holders = seen[held.inode];
        // One process holding it twice is one holder.
        if (holders.empty() || holders.back().pid != pid) {
            holders.push_back(Holder{pid, held.descriptor});
            ++noted;
        }
    }
}

std::vector<SocketProcessFinder::Holder> SocketProcessFinder::scan(std::uint64_t socketInode, uid_t owner, Among among,
                                                                   const Late& late) {
    const Directory proc(::opendir(procRoot_.c_str()));
    if (!proc) return {};
    std::vector<pid_t> pids;
    while (const dirent* entry = ::readdir(proc.get())) {
        const auto pid = decimal<pid_t>(entry->d_name);
        if (pid && *pid > 0) pids.push_back(*pid);
    }
    // Newest first (pids are handed out in rising order), so that each socket's first holder is the
    // newest of them.
    std::sort(pids.begin(), pids.end(), std::greater<>());
    // The processes `among` names, each with the user its descriptors are charged to: another user's
    // containers' (its subordinate uids') with its own.
    std::vector<std::pair<pid_t, uid_t>> toRead;
    for (const pid_t pid : pids) {
        if (late && late()) return {};
        // Not the owner of its directory: that is root for every process that cannot be dumped, which
        // any process can ask to be and another user's set-user-ID programs are.
        const std::optional<uid_t> user = realUserOf(::dirfd(proc.get()), std::to_string(pid).c_str());
        if (!user || (*user == owner) != (among == Among::owner)) continue;
        toRead.emplace_back(pid, among == Among::owner ? owner : subordinates_.ownerOf(*user));
    }
    Seen seen;
    std::size_t noted = 0;
    bool full = false;
    // Each user's descriptors are read up to its share, the processes past it put aside; while no
    // process read holds the socket, those are read again with shares four times as large. So a user
    // with millions of descriptors costs a socket that another user's process holds a few times what
    // that user's own descriptors cost, the owner's alone being read whole.
    std::size_t share = among == Among::owner ? SIZE_MAX : otherUserShare_;
    for (bool first = true; !toRead.empty() && (first || !seen.contains(socketInode)); first = false) {
        std::unordered_map<uid_t, std::size_t> leftOfShare;
        std::vector<std::pair<pid_t, uid_t>> putAside;
        for (const auto& [pid, user] : toRead) {
            if (late && late()) return {};
            std::size_t& left = leftOfShare.try_emplace(user, share).first->second;
            const std::size_t room = noted < cacheCapacity_ ? cacheCapacity_ - noted : 0;
            std::optional<std::vector<Held>> sockets;
            if (left > 0) sockets = socketsOf(std::to_string(pid).c_str(), left, socketInode, room, full);
            if (sockets) {
                note(pid, *sockets, socketInode, seen, noted, full);
            } else {
                putAside.emplace_back(pid, user);
            }
        }
        if (!first) {
            // Read out of their order: newest first again.
            for (auto& [inode, held] : seen)
                std::sort(held.begin(), held.end(), [](const Holder& a, const Holder& b) { return a.pid > b.pid; });
        }
        toRead = std::move(putAside);
        share = share > SIZE_MAX / 4 ? SIZE_MAX : share * 4;
    }
    std::vector<Holder> holders;
    if (const auto found = seen.find(socketInode); found != seen.end()) holders = found->second;
    // The other sockets' holders were not all noted.
    if (full) {
        seen.clear();
        if (!holders.empty()) seen.emplace(socketInode, holders);
    }
    std::lock_guard lock(mutex_);
    auto& cache = cache_[static_cast<std::size_t>(among)];
    if (cache.size() + seen.size() > cacheCapacity_) cache.clear();
    for (auto& [inode, held] : seen) {
        if (cache.size() >= cacheCapacity_) break;
        cache.insert_or_assign(inode, Holders{owner, std::move(held)});
    }
    return holders;
}

std::size_t SocketProcessFinder::cachedCount() const {
    std::lock_guard lock(mutex_);
    return cache_[0].size() + cache_[1].size();
}

}  // namespace corvagate::platform

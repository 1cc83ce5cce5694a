#pragma once

// The process that holds a socket, found from its inode the way /proc shows it: a descriptor of
// that process links to "socket:[<inode>]". Only the processes of the socket's owner are looked
// at (those whose /proc directory that user owns). Every socket seen while scanning is cached with
// its process and descriptor, and a cached answer is used only after that descriptor has been
// read again and still names the socket, so a closed socket or a reused pid never gives a wrong
// process.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvagate::platform {

class SocketProcessFinder {
public:
    static constexpr std::size_t defaultCacheCapacity = 65536;

    explicit SocketProcessFinder(std::filesystem::path procRoot = "/proc",
                                 std::size_t cacheCapacity = defaultCacheCapacity);

    // A process of `owner` that holds the socket; absent when none does (any more). Thread-safe.
    std::optional<pid_t> find(std::uint64_t socketInode, uid_t owner);

    std::size_t cachedCount() const;

private:
    struct Holder {
        pid_t pid = 0;
        int descriptor = -1;
    };
    using Seen = std::pair<std::uint64_t, Holder>;
    static constexpr std::size_t recentHolderCount = 16;

    bool stillHolds(const Holder& holder, std::uint64_t socketInode) const;
    std::optional<Holder> scan(std::uint64_t socketInode, uid_t owner);
    // Caches the sockets a scan saw and puts the holder found first among the recent ones.
    void remember(const std::vector<Seen>& seen, const std::optional<Holder>& found);
    std::optional<Holder> scanProcess(int procDescriptor, const char* pidText, pid_t pid, std::uint64_t socketInode,
                                      uid_t owner, std::vector<Seen>& seen) const;

    std::filesystem::path procRoot_;
    std::size_t cacheCapacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Holder> cache_;
    std::deque<Holder> recentHolders_;  // where the last sockets looked for were found, newest first
};

// The inode of a "socket:[<inode>]" link text; absent for any other text.
std::optional<std::uint64_t> socketInodeOfLink(std::string_view linkText);

}  // namespace corvagate::platform

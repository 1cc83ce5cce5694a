#pragma once

// The process that holds a socket, found from its inode the way /proc shows it: a descriptor of
// that process links to "socket:[<inode>]". Only the processes that run for the socket's owner are
// looked at, all of them, so that every holder among them is known: a socket handed on (to a child
// it starts) may be held by processes that run different programs, and which of them sent a packet
// the socket cannot tell. Nor can it tell whether a holder exec'd after it sent: a process that kept
// its socket across an exec may be its only holder, and run the later program (the caller must know
// its holders have not exec'd since). A process runs for its real user (the first id of the
// "Uid:" line of its status), whichever user it runs as: a scan reads the descriptors of one user's
// processes only, the work the host charges to that user (BudgetedReads.hpp), and other users'
// set-user-ID root programs, however many and with however many descriptors those users hand them,
// add nothing to a scan of root's sockets but the reading of their status. A socket is owned by the
// user its maker ran as, so a set-user-ID program's own sockets, like sockets handed to another
// user's processes, are not seen held here. Every socket seen while scanning is cached with its
// holders and their descriptors, and a cached answer is used only after each of those descriptors
// has been read again and still names the socket, so a closed socket or a reused pid never gives a
// wrong process. A holder that got the socket after the scan is not seen until a cached one lets go
// of it: taking a socket from a process takes that process's cooperation, or the right to trace it.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace corvagate::platform {

class SocketProcessFinder {
public:
    static constexpr std::size_t defaultCacheCapacity = 65536;

    explicit SocketProcessFinder(std::filesystem::path procRoot = "/proc",
                                 std::size_t cacheCapacity = defaultCacheCapacity);

    // Asked before each process a scan looks at: once it says so, the scan ends without an answer.
    using Late = std::function<bool()>;

    // The newest process that runs for `owner` and holds the socket, when all of its holders run one
    // and the same executable file (device and inode); absent when none does (any more), or when they
    // run different files or one's cannot be looked at: then no holder is the socket's process. With
    // `holders`, every holder it found, newest first, when it gives one. A scan ended by `late`
    // finds nothing and caches nothing. Thread-safe.
    std::optional<pid_t> find(std::uint64_t socketInode, uid_t owner, const Late& late = {},
                              std::vector<pid_t>* holders = nullptr);

    std::size_t cachedCount() const;

private:
    struct Holder {
        pid_t pid = 0;
        int descriptor = -1;
    };
    // A socket's holders among the processes that run for its owner, newest first, as a scan found
    // them.
    struct Holders {
        uid_t owner = 0;
        std::vector<Holder> holders;
    };
    using Seen = std::unordered_map<std::uint64_t, std::vector<Holder>>;

    bool stillHolds(const Holder& holder, std::uint64_t socketInode) const;
    // Every holder of `socketInode` among the processes that run for the owner; caches every socket
    // the scan saw, or only that one where the others' holders were more than the cache's capacity.
    std::vector<Holder> scan(std::uint64_t socketInode, uid_t owner, const Late& late);
    // Notes the holders of the sockets the process holds; of other sockets than `socketInode`, only
    // while `seen` holds fewer holders than the cache's capacity, else says so in `full`.
    void scanProcess(int procDescriptor, const char* pidText, pid_t pid, uid_t owner, std::uint64_t socketInode,
                     Seen& seen, std::size_t& noted, bool& full) const;
    // The first holder, when every holder runs the file it runs.
    std::optional<pid_t> agreeingHolder(const std::vector<Holder>& holders) const;

    std::filesystem::path procRoot_;
    std::size_t cacheCapacity_;
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Holders> cache_;  // guarded by mutex_
};

// The inode of a "socket:[<inode>]" link text; absent for any other text.
std::optional<std::uint64_t> socketInodeOfLink(std::string_view linkText);

}  // namespace corvagate::platform

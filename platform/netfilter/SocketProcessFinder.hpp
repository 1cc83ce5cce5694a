#pragma once

// The process that holds a socket, found from its inode the way /proc shows it: a descriptor of
// that process links to "socket:[<inode>]". A scan looks at one of two sets of processes, all of
// them, so that every holder among them is known: those that run for the socket's owner, or those
// that run for any other user (a service that made its socket as root and then gave root up, or was
// handed it by the service manager, runs for its own user while the socket stays root's). A socket
// handed on (to a child it starts) may be held by processes that run different programs, and
// which of them sent a packet the socket cannot tell. Nor can it tell whether a holder exec'd after it
// sent: a process that kept its socket across an exec may be its only holder, and run the later
// program (the caller must know its holders have not exec'd since). A process runs for its real user
// (the first id of the "Uid:" line of its status), whichever user it runs as: a scan of the owner's
// processes reads the descriptors of that user's processes only, the work the host charges to that
// user (BudgetedReads.hpp), and other users' set-user-ID root programs, however many and with however
// many descriptors those users hand them, add nothing to a scan of root's processes for root's sockets
// but the reading of their status. A scan of every other user's processes, which the host runs apart,
// charged to no user that readers are kept for (LinuxNetworkFilterHost.hpp), reads each user's
// descriptors only up to a share, its containers' (its subordinate uids') counted as its own, and
// puts the processes past it aside, read again with larger shares only while none of those read holds
// the socket: a user that holds millions of descriptors costs a service that gave root up a few times
// what the service's own user's descriptors cost, not the reading of its millions. So a holder among
// processes put aside is no holder of a socket that a process read holds.
// A socket is owned by the user its maker ran as, so a set-user-ID
// program's own sockets, like sockets handed to another user's processes, are seen held only by a scan
// of the other users' processes. Every socket seen while scanning is cached with its holders and their
// descriptors, apart for each set, and a cached answer is used only after each of those descriptors
// has been read again and still names the socket, so a closed socket or a reused pid never gives a
// wrong process. A holder that got the socket after the scan is not seen until a cached one lets go
// of it: taking a socket from a process takes that process's cooperation, or the right to trace it.

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/process/SubordinateUserIDs.hpp"

namespace corvagate::platform {

class SocketProcessFinder {
public:
    static constexpr std::size_t defaultCacheCapacity = 65536;

    // The system's service manager, pid 1 of the /proc read.
    static constexpr pid_t serviceManager = 1;

    // Descriptors of one other user read before its processes are put aside, at first: a few
    // hundredths of a second's reading.
    static constexpr std::size_t defaultOtherUserShare = 4096;

    explicit SocketProcessFinder(std::filesystem::path procRoot = "/proc",
                                 std::size_t cacheCapacity = defaultCacheCapacity,
                                 std::size_t otherUserShare = defaultOtherUserShare,
                                 std::filesystem::path subordinateUserIDs = "/etc/subuid");

    // Which processes a scan looks at: the socket owner's, or every other user's.
    enum class Among : std::size_t {
        owner,       // those that run for the socket's owner
        otherUsers,  // those that run for any other user
    };
    struct Search {
        Among among = Among::owner;
        // The service manager is left out of the holders wherever another process holds the socket
        // too: it keeps each socket it opened for a service it starts, and that service takes the
        // socket's connections and datagrams. As the only holder (a service started on demand, not
        // running yet) it stays.
        bool leavesOutServiceManager = false;
    };

    // Asked before each process a scan looks at: once it says so, the scan ends without an answer.
    using Late = std::function<bool()>;

    // The newest process among those `search` looks at (for a socket of `owner`) that holds the
    // socket, when all of its holders there run one and the same executable file (device and inode);
    // absent when none does (any more), or when they run different files or one's cannot be looked
    // at: then no holder is the socket's process. With `holders`, every holder it counted, newest
    // first, whether or not they agree. A scan ended by `late` finds nothing and caches nothing.
    // Thread-safe.
    std::optional<pid_t> find(std::uint64_t socketInode, uid_t owner, const Late& late, std::vector<pid_t>* holders,
                              Search search);
    // The same, among the owner's processes, the service manager counted.
    std::optional<pid_t> find(std::uint64_t socketInode, uid_t owner, const Late& late = {},
                              std::vector<pid_t>* holders = nullptr);

    std::size_t cachedCount() const;

private:
    struct Holder {
        pid_t pid = 0;
        int descriptor = -1;
    };
    // A socket's holders among one set of processes (its owner's, or every other user's), newest
    // first, as a scan found them.
    struct Holders {
        uid_t owner = 0;
        std::vector<Holder> holders;
    };
    using Seen = std::unordered_map<std::uint64_t, std::vector<Holder>>;
    struct Held {
        std::uint64_t inode = 0;
        int descriptor = -1;
    };

    bool stillHolds(const Holder& holder, std::uint64_t socketInode) const;
    // Every holder of `socketInode` among the processes `among` names; caches every socket the scan
    // saw, or only that one where the others' holders were more than the cache's capacity.
    std::vector<Holder> scan(std::uint64_t socketInode, uid_t owner, Among among, const Late& late);
    // The sockets the process holds, each descriptor read taken from `share`; none once it runs out.
    // Of other sockets than `socketInode`, only `room`, else says so in `full`.
    std::optional<std::vector<Held>> socketsOf(const char* pidText, std::size_t& share, std::uint64_t socketInode,
                                               std::size_t room, bool& full) const;
    // Notes the process as a holder of `sockets`; of other sockets than `socketInode`, only while
    // `seen` holds fewer holders than the cache's capacity, else says so in `full`.
    void note(pid_t pid, const std::vector<Held>& sockets, std::uint64_t socketInode, Seen& seen, std::size_t& noted,
              bool& full) const;
    // The first holder, when every holder runs the file it runs.
    std::optional<pid_t> agreeingHolder(const std::vector<Holder>& holders) const;

    std::filesystem::path procRoot_;
    std::size_t cacheCapacity_;
    std::size_t otherUserShare_;
    SubordinateUserIDs subordinates_;
    mutable std::mutex mutex_;
    std::array<std::unordered_map<std::uint64_t, Holders>, 2> cache_;  // by Among; guarded by mutex_
};

// The inode of a "socket:[<inode>]" link text; absent for any other text.
std::optional<std::uint64_t> socketInodeOfLink(std::string_view linkText);

}  // namespace corvagate::platform

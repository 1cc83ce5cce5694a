#pragma once

// The names programs resolved, learned from the DNS answers they received: for each user, address ->
// the name that user's program asked for, kept for the answer's TTL, newest answer first, in a
// bounded LRU cache.
//
// What arrives from the network teaches nothing unless it answers a question this machine asked a
// nameserver it is configured with (ConfiguredNameservers.hpp): every query this machine sends to
// one is noted (protocol, client and server address and port, transaction id and question) with the
// user whose socket sent it, for `queryLifetime`, in a table of at most `queryCapacity` queries, of
// which one user's take at most a quarter (the user's own oldest goes first, and the oldest of all
// when the table is full), and an answer counts only when it matches a noted query exactly (the
// question's name without regard to case); that query is then used up. Queries and answers come as
// UDP datagrams or on the TCP connections to a nameserver's port 53 that this machine opened and let
// go (`follow`), which are followed in order (DnsTcpStreams.hpp; one user's at most a quarter of
// them), so that an answer split over segments, or sharing one with another, is read as a datagram's
// would be.
//
// Answers are hostile input, read by DnsWire.hpp: a message that does not read whole (every
// record exactly as long as its RDLENGTH says), is no answer, carries an error code or does not
// ask exactly one question teaches nothing, and neither does a question whose last label is all
// digits: that name reads as an address (10.231.0.2, or 010.000.000.053). Of the answer section only
// A and AAAA records of class IN are taken, and only those for the name asked or for a name that at
// most `maxChainLength` CNAME records lead to from it; each names its address with the name that was
// asked, its ASCII letters in lower case (names compare without regard to case). The CNAME records
// are indexed by name, so a message costs time linear in its size. A name is kept for its record's
// TTL, one with its high bit set counting as 0 (RFC 2181), but never less than `shortestKept` (a
// TTL of 0 still names the connection that follows the lookup) nor longer than `longestKept`.
//
// Names are kept for the user whose query taught them, so that no user renames an address for
// another user's programs. A lookup takes the names of the flow's own user first, then those of the
// shared users, the newest first: root's and the system resolver's, whose lookups serve every user.
// A caching daemon asks for whoever asked it, though, and any user can make it ask a name of its
// choosing through its stub (a configured nameserver on loopback): an answer to a shared user's
// query whose question (type, class and name without regard to case) queries to a stub still wait
// for teaches the users who sent those instead, each under its own share (the stub's own answer
// teaches them too). Only what the daemon asks for no such query, a lookup made over its own API,
// stays shared, and any user can rename or push that out through the same API. A configured
// nameserver's address is never named: the built-in rules that let programs reach the nameservers
// know them by their address. At most `capacity` names of `byteCapacity` bytes are kept (each
// counting its text, its address and `entryOverhead`), one user's at most a quarter of either
// bound; the user's own least recently used go first, and the least recently used of all when the
// cache is full.
//
// An answer is taken in two steps, so that a flow can wait for the one answer that may name it
// and for no other. Taking it (`queueAnswers`) costs little whatever it holds: its header and
// question are read to match it to its query, and its records are skimmed for the addresses they
// list, stepping over their names (DnsReading::skim). One that answers a noted query is read whole
// too before it uses the query up, so that a malformed message uses up nothing; it is then queued,
// and each address it lists awaits it. Reading it (`readQueuedAnswers`, on the thread its owner
// gives it) follows its names and stores what it teaches, in the order the answers came. A lookup
// that gives a deadline waits while an answer listing its address is queued, and no longer than
// that deadline: a hostile answer delays only lookups of the addresses it lists. At most
// `maxQueuedBytes` of answers wait to be read, those to one user's queries at most a quarter of it,
// so that one user's answers leave room for another's; an answer beyond either teaches nothing, and
// leaves its query unused.
//
// Reading a message needs no cache (`read` is static), nor does reading the resolver configuration;
// only storing what it taught (at most DnsMessage::maxAnswerRecords addresses) takes the lock that
// lookups take.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/Mutex.hpp"
#include "platform/base/Clock.hpp"
#include "platform/netfilter/DnsTcpStreams.hpp"
#include "platform/netfilter/DnsWire.hpp"
#include "platform/netfilter/PacketHeaders.hpp"
#include "platform/network/ConfiguredNameservers.hpp"

namespace corvagate::platform {

// What one answer teaches: each address with its TTL, all for the one name asked.
struct DnsAnswer {
    struct Address {
        std::string bytes;  // 4 or 16
        std::uint32_t ttlSeconds = 0;
    };
    // The question's name in presentation form with its ASCII letters in lower case, without the
    // root's trailing dot.
    std::string name;
    std::vector<Address> addresses;
};

class DnsAnswerCache {
public:
    // The user whose socket sent a query, or whose process a flow is.
    using User = std::uint32_t;
    // The nameservers the system is configured with now; asked for every packet and lookup.
    using Nameservers = std::function<std::shared_ptr<const ConfiguredNameservers::Addresses>()>;

    static constexpr std::size_t defaultCapacity = 65536;
    static constexpr std::size_t defaultByteCapacity = 16 * 1024 * 1024;
    static constexpr std::size_t entryOverhead = 128;
    // One user's names, pending queries, followed connections and queued answers take at most this
    // share of their bound.
    static constexpr std::size_t userShareDivisor = 4;
    static constexpr std::size_t maxChainLength = 16;
    static constexpr std::size_t defaultQueryCapacity = 4096;
    static constexpr std::chrono::seconds queryLifetime{30};
    static constexpr std::chrono::seconds shortestKept{10};
    static constexpr std::chrono::seconds longestKept{24 * 60 * 60};
    static constexpr std::size_t maxQueuedBytes = 4 * 1024 * 1024;

    struct Options {
        std::size_t capacity = defaultCapacity;          // names
        std::size_t byteCapacity = defaultByteCapacity;  // what they weigh
        std::size_t queryCapacity = defaultQueryCapacity;
        std::size_t connectionCapacity = DnsTcpStreams::defaultCapacity;
        // Unset: the system clock. Must outlive the cache.
        Clock* clock = nullptr;
        // Unset: none, and nothing is learned.
        Nameservers nameservers{};
        // Whose names every user's flows take after their own.
        std::vector<User> sharedUsers{0};
    };

    DnsAnswerCache();
    explicit DnsAnswerCache(Options options);

    // What a response teaches, or nothing when it teaches nothing (see above). Matches no query.
    static std::optional<DnsAnswer> read(const DnsMessage& response);
    // Stores what an answer to a query of `user` taught; returns how many addresses it named.
    std::size_t remember(const DnsAnswer& answer, User user) CG_EXCLUDES(mutex_);

    // `interfaceIndex`, below: the interface the packet leaves or arrives by; 0, not known, is a
    // configured nameserver's only for a nameserver written without an interface.

    // Follows the TCP connection that `packet` opens when it is a SYN to port 53 of a configured
    // nameserver, sent from a socket of `user`, that this machine let go: its queries and their
    // answers are read from then on, a query the SYN itself carries (TCP Fast Open) among them.
    // False, following nothing, for any other packet.
    bool follow(std::span<const std::uint8_t> packet, User user, unsigned interfaceIndex = 0)
        CG_EXCLUDES(queriesMutex_);
    // Notes the queries this machine sends to a configured nameserver from a socket of `user`, from a
    // packet the log rule on output copied: a UDP datagram to port 53, or a TCP segment of a followed
    // connection (DnsTcpStreams.hpp). Returns how many queries it completed, now noted.
    std::size_t noteQuery(std::span<const std::uint8_t> packet, User user, unsigned interfaceIndex = 0)
        CG_EXCLUDES(queriesMutex_);
    // Takes a packet the log rule on input copied (from port 53 of a configured nameserver, carried
    // as above): each answer in it to a noted query (which a well-formed answer uses up) that lists
    // an A or AAAA record of class IN is queued to be read. Returns how many it queued.
    std::size_t queueAnswers(std::span<const std::uint8_t> packet, unsigned interfaceIndex = 0)
        CG_EXCLUDES(queriesMutex_);
    // Reads the queued answers in the order they came and stores what they teach; returns how many
    // addresses they named.
    std::size_t readQueuedAnswers() CG_EXCLUDES(mutex_);

    // The name of a 4- or 16-byte address for a flow of `user` (none: a flow whose user is not
    // known, which takes the shared users' names only), without the root's trailing dot; nothing
    // for a configured nameserver.
    std::optional<std::string> name(std::span<const std::uint8_t> address, std::optional<User> user)
        CG_EXCLUDES(mutex_);
    // The same, once no queued answer that lists the address is left to read, or at `deadline` on
    // the cache's clock, whichever comes first.
    std::optional<std::string> name(std::span<const std::uint8_t> address, std::optional<User> user,
                                    MonotonicTime deadline) CG_EXCLUDES(mutex_);
    // Names kept, over all users.
    std::size_t size() const CG_EXCLUDES(mutex_);
    std::size_t pendingQueries() const CG_EXCLUDES(queriesMutex_);
    std::size_t followedConnections() const CG_EXCLUDES(queriesMutex_);

private:
    struct Entry;
    using Entries = std::list<Entry>;  // most recently used first
    struct UserEntries {
        std::list<Entries::iterator> order;  // the user's, most recently used first
        std::size_t weight = 0;
    };
    struct Entry {
        std::string key;  // the user, then the address
        User user = 0;
        std::string name;
        MonotonicTime expiry;
        std::uint64_t learned = 0;  // later names learned later
        std::size_t weight = 0;
        std::list<Entries::iterator>::iterator ofUser;
    };
    struct Query;
    using Queries = std::list<Query>;  // oldest first
    struct Query {
        std::string key;
        User user = 0;
        MonotonicTime expiry;
        std::list<Queries::iterator>::iterator ofUser;
        std::string question;  // of a query to a stub resolver (questionKey), else empty
    };
    struct QueuedAnswer {
        std::vector<std::uint8_t> message;
        std::vector<std::string> addresses;  // as the skim found them, once for each record
        User user = 0;                       // whose query it answers
        // When that was a shared user's: those whose queries to a stub resolver wait for the same
        // question, whom it then teaches instead.
        std::vector<User> askedBy;
        User charged = 0;  // whose share of the queue it takes
    };

    bool isNameserver(std::span<const std::uint8_t> address) const;
    bool isNameserverOn(std::span<const std::uint8_t> address, unsigned interfaceIndex) const;
    void forgetExpiredQueries(MonotonicTime now) CG_REQUIRES(queriesMutex_);
    void forgetQuery(Queries::iterator query) CG_REQUIRES(queriesMutex_);
    // Notes the queries the packet's headers carry (noteQuery); returns how many.
    std::size_t noteQueries(const PacketHeaders& headers, User user, MonotonicTime now) CG_REQUIRES(queriesMutex_);
    // Each DNS message a packet's payload completes: a datagram's, or those of a TCP stream.
    void forEachMessage(const PacketHeaders& headers, DnsTcpStreams::Side side, MonotonicTime now,
                        const DnsTcpStreams::MessageHandler& message) CG_REQUIRES(queriesMutex_);
    // Counts `bytes` as queued for `user` if they fit in the queue and in the user's share of it.
    bool reserveQueued(std::size_t bytes, User user);
    // The user's unexpired entry for the address, else the end; an expired one is forgotten.
    Entries::iterator entryOf(User user, std::string_view address, MonotonicTime now) CG_REQUIRES(mutex_);
    void use(Entries::iterator entry) CG_REQUIRES(mutex_);
    void forgetEntry(Entries::iterator entry) CG_REQUIRES(mutex_);

    std::size_t capacity_;
    std::size_t byteCapacity_;
    Clock& clock_;
    Nameservers nameservers_;
    std::vector<User> sharedUsers_;
    mutable Mutex mutex_;
    Entries entries_ CG_GUARDED_BY(mutex_);
    std::unordered_map<std::string, Entries::iterator> index_ CG_GUARDED_BY(mutex_);
    std::unordered_map<User, UserEntries> userEntries_ CG_GUARDED_BY(mutex_);
    std::size_t weight_ CG_GUARDED_BY(mutex_) = 0;
    std::uint64_t learned_ CG_GUARDED_BY(mutex_) = 0;

    std::size_t queryCapacity_;
    mutable Mutex queriesMutex_;                    // never taken by a lookup
    Queries queries_ CG_GUARDED_BY(queriesMutex_);  // oldest first
    std::unordered_map<std::string, Queries::iterator> queryIndex_ CG_GUARDED_BY(queriesMutex_);
    std::unordered_map<User, std::list<Queries::iterator>> userQueries_ CG_GUARDED_BY(queriesMutex_);  // oldest first
    // The question of each query to a stub resolver -> the users waiting for it, with how many queries.
    std::unordered_map<std::string, std::unordered_map<User, std::size_t>> stubQuestions_ CG_GUARDED_BY(queriesMutex_);
    DnsTcpStreams streams_ CG_GUARDED_BY(queriesMutex_);

    // A std::mutex, for the clock's waits; guards the four below. Taken after queriesMutex_.
    std::mutex queueMutex_;
    std::condition_variable answerRead_;
    std::deque<QueuedAnswer> queue_;
    std::size_t queuedBytes_ = 0;                           // of the queued answers, and of those about to be queued
    std::unordered_map<std::string, std::size_t> awaited_;  // address -> queued answers that list it
    // The queued bytes of the answers to each user's queries.
    std::unordered_map<User, std::size_t> userQueuedBytes_;
};

}  // namespace corvagate::platform

#pragma once

// The names programs resolved, learned from the DNS answers they received: address -> the name
// that was asked for, kept for the answer's TTL, newest answer first, in a bounded LRU cache.
//
// What arrives from the network teaches nothing unless it answers a question this machine asked:
// every query this machine sends is noted (protocol, client and server address and port,
// transaction id and question) for `queryLifetime`, in a table of at most `queryCapacity` queries
// (the oldest goes first), and an answer counts only when it matches a noted query exactly (the
// question's name without regard to case); that query is then used up. Queries and answers come as
// UDP datagrams or on the TCP connections to port 53 that this machine opened and let go
// (`follow`), which are followed in order (DnsTcpStreams.hpp), so that an answer split over
// segments, or sharing one with another, is read as a datagram's would be.
//
// Answers are hostile input, read by DnsWire.hpp: a message that does not read whole (every
// record exactly as long as its RDLENGTH says), is no answer, carries an error code or does not
// ask exactly one question teaches nothing. Of the answer section only A and AAAA records of
// class IN are taken, and only those for the name asked or for a name that at most
// `maxChainLength` CNAME records lead to from it; each names its address with the name that was
// asked, its ASCII letters in lower case (names compare without regard to case). The CNAME records
// are indexed by name, so a message costs time linear in its size.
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
// `maxQueuedBytes` of answers wait to be read; an answer beyond that teaches nothing.
//
// Reading a message needs no cache (`read` is static); only storing what it taught (at most
// DnsMessage::maxAnswerRecords addresses) takes the lock that lookups take.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "foundation/Mutex.hpp"
#include "platform/base/Clock.hpp"
#include "platform/netfilter/DnsTcpStreams.hpp"
#include "platform/netfilter/DnsWire.hpp"
#include "platform/netfilter/PacketHeaders.hpp"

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
    static constexpr std::size_t defaultCapacity = 65536;
    static constexpr std::size_t maxChainLength = 16;
    static constexpr std::size_t defaultQueryCapacity = 4096;
    static constexpr std::chrono::seconds queryLifetime{30};
    static constexpr std::size_t maxQueuedBytes = 4 * 1024 * 1024;

    explicit DnsAnswerCache(std::size_t capacity = defaultCapacity, Clock& clock = SystemClock::shared(),
                            std::size_t queryCapacity = defaultQueryCapacity);

    // What a response teaches, or nothing when it teaches nothing (see above). Matches no query.
    static std::optional<DnsAnswer> read(const DnsMessage& response);
    // Stores what an answer taught; returns how many addresses it named.
    std::size_t remember(const DnsAnswer& answer) CG_EXCLUDES(mutex_);

    // Follows the TCP connection that `packet` opens when it is a SYN to port 53 that this machine
    // let go: its queries and their answers are read from then on, a query the SYN itself carries
    // (TCP Fast Open) among them. False, following nothing, for any other packet.
    bool follow(std::span<const std::uint8_t> packet) CG_EXCLUDES(queriesMutex_);
    // Notes the queries this machine sends, from a packet the log rule on output copied: a UDP
    // datagram to port 53, or a TCP segment of a followed connection (DnsTcpStreams.hpp).
    // Returns how many queries it completed, now noted.
    std::size_t noteQuery(std::span<const std::uint8_t> packet) CG_EXCLUDES(queriesMutex_);
    // Takes a packet the log rule on input copied (from port 53, carried as above): each answer in
    // it to a noted query (which a well-formed answer uses up) that lists an A or AAAA record of
    // class IN is queued to be read. Returns how many it queued.
    std::size_t queueAnswers(std::span<const std::uint8_t> packet) CG_EXCLUDES(queriesMutex_);
    // Reads the queued answers in the order they came and stores what they teach; returns how many
    // addresses they named.
    std::size_t readQueuedAnswers() CG_EXCLUDES(mutex_);

    // The newest unexpired name for a 4- or 16-byte address, without the root's trailing dot.
    std::optional<std::string> name(std::span<const std::uint8_t> address) CG_EXCLUDES(mutex_);
    // The same, once no queued answer that lists the address is left to read, or at `deadline` on
    // the cache's clock, whichever comes first.
    std::optional<std::string> name(std::span<const std::uint8_t> address, MonotonicTime deadline) CG_EXCLUDES(mutex_);
    std::size_t size() const CG_EXCLUDES(mutex_);
    std::size_t pendingQueries() const CG_EXCLUDES(queriesMutex_);
    std::size_t followedConnections() const CG_EXCLUDES(queriesMutex_);

private:
    struct Entry {
        std::string address;
        std::string name;
        MonotonicTime expiry;
    };
    struct Query {
        std::string key;
        MonotonicTime expiry;
    };
    struct QueuedAnswer {
        std::vector<std::uint8_t> message;
        std::vector<std::string> addresses;  // as the skim found them, once for each record
    };

    void forgetExpiredQueries(MonotonicTime now) CG_REQUIRES(queriesMutex_);
    // Notes the queries the packet's headers carry (noteQuery); returns how many.
    std::size_t noteQueries(const PacketHeaders& headers, MonotonicTime now) CG_REQUIRES(queriesMutex_);
    // Each DNS message a packet's payload completes: a datagram's, or those of a TCP stream.
    void forEachMessage(const PacketHeaders& headers, DnsTcpStreams::Side side, MonotonicTime now,
                        const DnsTcpStreams::MessageHandler& message) CG_REQUIRES(queriesMutex_);

    std::size_t capacity_;
    Clock& clock_;
    mutable Mutex mutex_;
    std::list<Entry> entries_ CG_GUARDED_BY(mutex_);  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_ CG_GUARDED_BY(mutex_);

    std::size_t queryCapacity_;
    mutable Mutex queriesMutex_;                             // never taken by a lookup
    std::list<Query> queries_ CG_GUARDED_BY(queriesMutex_);  // oldest first
    std::unordered_map<std::string, std::list<Query>::iterator> queryIndex_ CG_GUARDED_BY(queriesMutex_);
    DnsTcpStreams streams_ CG_GUARDED_BY(queriesMutex_);

    // A std::mutex, for the clock's waits; guards the three below.
    std::mutex queueMutex_;
    std::condition_variable answerRead_;
    std::deque<QueuedAnswer> queue_;
    std::size_t queuedBytes_ = 0;
    std::unordered_map<std::string, std::size_t> awaited_;  // address -> queued answers that list it
};

}  // namespace corvagate::platform

#include "platform/netfilter/DnsAnswerCache.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "platform/netfilter/PacketHeaders.hpp"

namespace corvagate::platform {

namespace {

constexpr std::uint16_t classInternet = 1;
constexpr std::uint8_t synFlag = 0x02;
constexpr std::uint8_t ackFlag = 0x10;

void put16(std::string& key, std::uint16_t value) {
    key += static_cast<char>(value >> 8);
    key += static_cast<char>(value & 0xff);
}

// A message's question: its type, its class and its name without regard to case.
std::string questionKey(const DnsMessage& message) {
    std::string key;
    key.reserve(4 + message.questionName.key.size());
    put16(key, message.questionType);
    put16(key, message.questionClass);
    key += message.questionName.key;
    return key;
}

// What identifies a query and its answer: the protocol, the client's and the server's address and
// port, the transaction id and the question.
std::string queryKey(const PacketHeaders& headers, bool fromClient, const DnsMessage& message) {
    const auto client = fromClient ? headers.sourceAddress() : headers.destinationAddress();
    const auto server = fromClient ? headers.destinationAddress() : headers.sourceAddress();
    const std::uint16_t clientPort = fromClient ? headers.sourcePort : headers.destinationPort;
    const std::uint16_t serverPort = fromClient ? headers.destinationPort : headers.sourcePort;
    std::string key;
    key.reserve(48 + message.questionName.key.size());
    key += static_cast<char>(headers.protocol);
    key += static_cast<char>(client.size());
    key.append(reinterpret_cast<const char*>(client.data()), client.size());
    key.append(reinterpret_cast<const char*>(server.data()), server.size());
    put16(key, clientPort);
    put16(key, serverPort);
    put16(key, message.id);
    key += questionKey(message);
    return key;
}

// 127.0.0.0/8 or ::1: a nameserver there runs on this machine, a stub resolver for one.
bool isLoopback(std::span<const std::uint8_t> address) {
    if (address.size() == 4) return address[0] == 127;
    return address.size() == 16 &&
           std::all_of(address.begin(), address.end() - 1, [](auto byte) { return byte == 0; }) && address.back() == 1;
}

// Whether the last label of a name in presentation form is all digits: the name then reads as an
// address. An escaped byte is never a digit (DnsWire.hpp writes digits as they are).
bool readsAsAddress(std::string_view name) {
    bool labelStart = true;  // nothing of the label read yet
    bool digits = false;     // the label read so far is all digits
    for (std::size_t at = 0; at < name.size(); ++at) {
        if (name[at] == '.') {
            labelStart = true;
            digits = false;
            continue;
        }
        if (name[at] == '\\') {
            const bool decimal = name.size() - at > 3 && std::isdigit(static_cast<unsigned char>(name[at + 1])) != 0;
            at += decimal ? 3 : 1;
            digits = labelStart = false;
            continue;
        }
        digits = name[at] >= '0' && name[at] <= '9' && (digits || labelStart);
        labelStart = false;
    }
    return digits;
}

// Whether a name in presentation form reads as an IPv6 address, with a scope ("fe80::1%eth0") or a
// dot, escaped, after it.
bool readsAsIpv6Address(std::string_view name) {
    if (name.find(':') == std::string_view::npos) return false;
    if (name.ends_with("\\.")) name.remove_suffix(2);
    name = name.substr(0, name.find('%'));
    in6_addr address{};
    return name.size() < INET6_ADDRSTRLEN && ::inet_pton(AF_INET6, std::string(name).c_str(), &address) == 1;
}

// How long a name is kept for a record's TTL.
std::chrono::seconds keptFor(std::uint32_t ttl) {
    // RFC 2181: a TTL with its most significant bit set counts as 0.
    const std::chrono::seconds seconds((ttl & 0x80000000u) != 0 ? 0 : ttl);
    return std::clamp(seconds, DnsAnswerCache::shortestKept, DnsAnswerCache::longestKept);
}

// What one user takes at most of a bound: its names, pending queries, followed connections and
// queued answers.
std::size_t userShare(std::size_t bound) { return std::max<std::size_t>(bound / DnsAnswerCache::userShareDivisor, 1); }

std::string userKey(DnsAnswerCache::User user, std::string_view address) {
    std::string key(sizeof user, '\0');
    std::memcpy(key.data(), &user, sizeof user);
    key.append(address);
    return key;
}

std::string_view bytesOf(std::span<const std::uint8_t> address) {
    return {reinterpret_cast<const char*>(address.data()), address.size()};
}

}  // namespace

DnsAnswerCache::DnsAnswerCache() : DnsAnswerCache(Options{}) {}

DnsAnswerCache::DnsAnswerCache(Options options)
    : capacity_(std::max<std::size_t>(options.capacity, 1)),
      byteCapacity_(options.byteCapacity),
      clock_(options.clock != nullptr ? *options.clock : SystemClock::shared()),
      nameservers_(std::move(options.nameservers)),
      sharedUsers_(std::move(options.sharedUsers)),
      queryCapacity_(std::max<std::size_t>(options.queryCapacity, 1)),
      streams_(options.connectionCapacity, userShare(options.connectionCapacity)) {}

bool DnsAnswerCache::isNameserver(std::span<const std::uint8_t> address) const {
    return nameservers_ && nameservers_()->contains(address);
}

bool DnsAnswerCache::isNameserverOn(std::span<const std::uint8_t> address, unsigned interfaceIndex) const {
    return nameservers_ && nameservers_()->contains(address, interfaceIndex);
}

std::optional<DnsAnswer> DnsAnswerCache::read(const DnsMessage& response) {
    if (!response.response || response.opcode != 0 || response.responseCode != 0) return std::nullopt;
    // A name such as 10.231.0.2 or 2001:db8::5 would stand for an address: in a rule written for
    // that address, or before a person's eyes.
    if (readsAsAddress(response.questionName.key) || readsAsIpv6Address(response.questionName.key)) return std::nullopt;
    // CNAME records may come in any order: index them by owner, then walk from the name asked.
    std::unordered_map<std::string_view, std::string_view> aliases;
    for (const DnsRecord& record : response.answers) {
        if (record.type == DnsRecord::cname && record.recordClass == classInternet && record.target) {
            aliases.emplace(record.owner.key, record.target->key);
        }
    }
    std::unordered_set<std::string_view> chain{response.questionName.key};
    std::string_view link = response.questionName.key;
    for (std::size_t length = 0; length < maxChainLength; ++length) {
        const auto next = aliases.find(link);
        if (next == aliases.end() || !chain.insert(next->second).second) break;
        link = next->second;
    }
    DnsAnswer answer;
    // Rules are written in lower case and compare case-sensitively, while a resolver may ask in any
    // mix of cases (0x20 randomisation, or as the program spelled it). The name's text has no
    // trailing dot: a dot at its end is the last label's own, escaped.
    answer.name = response.questionName.key;
    for (const DnsRecord& record : response.answers) {
        if ((record.type != DnsRecord::a && record.type != DnsRecord::aaaa) || record.recordClass != classInternet ||
            !chain.contains(record.owner.key)) {
            continue;
        }
        answer.addresses.push_back(
            {std::string(reinterpret_cast<const char*>(record.data.data()), record.data.size()), record.ttl});
    }
    return answer;
}

bool DnsAnswerCache::follow(std::span<const std::uint8_t> packet, User user, unsigned interfaceIndex) {
    const auto headers = parsePacketHeaders(packet);
    if (!headers || headers->protocol != 6 || headers->destinationPort != 53 ||
        (headers->tcpFlags & (synFlag | ackFlag)) != synFlag ||
        !isNameserverOn(headers->destinationAddress(), interfaceIndex)) {
        return false;
    }
    const MonotonicTime now = clock_.monotonicNow();
    MutexLock lock(queriesMutex_);
    streams_.follow(*headers, user, now);
    // With TCP Fast Open the query rides in the SYN, and the server's SYN-ACK acknowledges it: missed,
    // it would leave the connection without its place.
    if (!headers->payload.empty()) (void)noteQueries(*headers, user, now);
    return true;
}

std::size_t DnsAnswerCache::noteQuery(std::span<const std::uint8_t> packet, User user, unsigned interfaceIndex) {
    const auto headers = parsePacketHeaders(packet);
    if (!headers || headers->destinationPort != 53 || !isNameserverOn(headers->destinationAddress(), interfaceIndex))
        return 0;
    const MonotonicTime now = clock_.monotonicNow();
    MutexLock lock(queriesMutex_);
    return noteQueries(*headers, user, now);
}

std::size_t DnsAnswerCache::noteQueries(const PacketHeaders& headers, User user, MonotonicTime now) {
    std::size_t noted = 0;
    forgetExpiredQueries(now);
    const std::size_t userQueries = userShare(queryCapacity_);
    const bool toStub = isLoopback(headers.destinationAddress());
    forEachMessage(headers, DnsTcpStreams::Side::client, now, [&](std::span<const std::uint8_t> carried) {
        const auto message = readDnsMessage(carried);
        if (!message || message->response || message->opcode != 0) return;
        std::string key = queryKey(headers, true, *message);
        // A query sent again (same id and question) only waits longer.
        if (const auto found = queryIndex_.find(key); found != queryIndex_.end()) forgetQuery(found->second);
        // Another user's queries keep their places, however many this user sends.
        if (const auto own = userQueries_.find(user); own != userQueries_.end() && own->second.size() >= userQueries) {
            forgetQuery(own->second.front());
        } else if (queries_.size() >= queryCapacity_) {
            forgetQuery(queries_.begin());
        }
        auto& ofUser = userQueries_[user];
        queries_.push_back(Query{key, user, now + queryLifetime, {}, toStub ? questionKey(*message) : std::string()});
        const auto query = std::prev(queries_.end());
        query->ofUser = ofUser.insert(ofUser.end(), query);
        if (toStub) ++stubQuestions_[query->question][user];
        queryIndex_.emplace(std::move(key), query);
        ++noted;
    });
    return noted;
}

void DnsAnswerCache::forgetQuery(Queries::iterator query) {
    const auto ofUser = userQueries_.find(query->user);
    ofUser->second.erase(query->ofUser);
    if (ofUser->second.empty()) userQueries_.erase(ofUser);
    if (!query->question.empty()) {
        const auto asking = stubQuestions_.find(query->question);
        if (const auto count = asking->second.find(query->user); --count->second == 0) asking->second.erase(count);
        if (asking->second.empty()) stubQuestions_.erase(asking);
    }
    queryIndex_.erase(query->key);
    queries_.erase(query);
}

bool DnsAnswerCache::reserveQueued(std::size_t bytes, User user) {
    std::lock_guard lock(queueMutex_);
    std::size_t& own = userQueuedBytes_[user];
    if (queuedBytes_ + bytes > maxQueuedBytes || own + bytes > userShare(maxQueuedBytes)) {
        if (own == 0) userQueuedBytes_.erase(user);
        return false;
    }
    queuedBytes_ += bytes;
    own += bytes;
    return true;
}

std::size_t DnsAnswerCache::queueAnswers(std::span<const std::uint8_t> packet, unsigned interfaceIndex) {
    const auto headers = parsePacketHeaders(packet);
    // A link-local nameserver's address on another link is another host's.
    if (!headers || headers->sourcePort != 53 || !isNameserverOn(headers->sourceAddress(), interfaceIndex)) return 0;
    const MonotonicTime now = clock_.monotonicNow();
    std::vector<QueuedAnswer> taken;
    {
        MutexLock lock(queriesMutex_);
        forgetExpiredQueries(now);
        forEachMessage(*headers, DnsTcpStreams::Side::server, now, [&](std::span<const std::uint8_t> carried) {
            const auto message = readDnsMessage(carried, DnsReading::skim);
            if (!message || !message->response) return;
            const auto found = queryIndex_.find(queryKey(*headers, false, *message));
            // A skimmed message may still be malformed, and a malformed one is no answer: the
            // well-formed answer that may follow must find its query.
            if (found == queryIndex_.end() || !readDnsMessage(carried)) return;
            QueuedAnswer answer;
            if (message->opcode == 0 && message->responseCode == 0) {
                for (const DnsRecord& record : message->answers) {
                    if ((record.type == DnsRecord::a || record.type == DnsRecord::aaaa) &&
                        record.recordClass == classInternet) {
                        answer.addresses.emplace_back(reinterpret_cast<const char*>(record.data.data()),
                                                      record.data.size());
                    }
                }
            }
            answer.user = answer.charged = found->second->user;
            const bool shared = std::find(sharedUsers_.begin(), sharedUsers_.end(), answer.user) != sharedUsers_.end();
            const auto asking = shared ? stubQuestions_.find(questionKey(*message)) : stubQuestions_.end();
            // What the resolver fetched for a user's stub query takes that user's room in the queue,
            // not the resolver's: one user's lookups through the stub would otherwise crowd out the
            // answers to lookups made over the resolver's API.
            if (asking != stubQuestions_.end()) {
                for (const auto& asker : asking->second) {
                    if (asker.first == answer.user) continue;
                    answer.charged = asker.first;
                    break;
                }
            }
            // An answer the queue has no room for teaches nothing, and so answers nothing yet.
            if (!answer.addresses.empty() && !reserveQueued(carried.size(), answer.charged)) return;
            forgetQuery(found->second);
            if (answer.addresses.empty()) return;
            if (shared) {
                if (const auto waiting = stubQuestions_.find(questionKey(*message)); waiting != stubQuestions_.end()) {
                    for (const auto& asker : waiting->second) answer.askedBy.push_back(asker.first);
                }
            }
            answer.message.assign(carried.begin(), carried.end());
            taken.push_back(std::move(answer));
        });
    }
    std::lock_guard lock(queueMutex_);
    for (QueuedAnswer& answer : taken) {
        for (const std::string& address : answer.addresses) ++awaited_[address];
        queue_.push_back(std::move(answer));
    }
    return taken.size();
}

std::size_t DnsAnswerCache::readQueuedAnswers() {
    std::size_t named = 0;
    for (;;) {
        QueuedAnswer next;
        {
            std::lock_guard lock(queueMutex_);
            if (queue_.empty()) break;
            next = std::move(queue_.front());
            queue_.pop_front();
            queuedBytes_ -= next.message.size();
            if (const auto own = userQueuedBytes_.find(next.charged);
                own != userQueuedBytes_.end() && (own->second -= next.message.size()) == 0) {
                userQueuedBytes_.erase(own);
            }
        }
        const auto message = readDnsMessage(next.message);
        const auto answer = message ? read(*message) : std::nullopt;
        if (answer && next.askedBy.empty()) {
            named += remember(*answer, next.user);
        } else if (answer) {
            for (const User user : next.askedBy) named += remember(*answer, user);
        }
        {
            std::lock_guard lock(queueMutex_);
            for (const std::string& address : next.addresses) {
                if (const auto found = awaited_.find(address); found != awaited_.end() && --found->second == 0) {
                    awaited_.erase(found);
                }
            }
        }
        answerRead_.notify_all();
    }
    return named;
}

void DnsAnswerCache::forEachMessage(const PacketHeaders& headers, DnsTcpStreams::Side side, MonotonicTime now,
                                    const DnsTcpStreams::MessageHandler& message) {
    if (headers.protocol == 17) {
        message(headers.payload);
    } else if (headers.protocol == 6) {
        streams_.take(headers, side, now, message);
    }
}

void DnsAnswerCache::forgetExpiredQueries(MonotonicTime now) {
    while (!queries_.empty() && queries_.front().expiry <= now) forgetQuery(queries_.begin());
}

std::size_t DnsAnswerCache::pendingQueries() const {
    MutexLock lock(queriesMutex_);
    return queries_.size();
}

std::size_t DnsAnswerCache::followedConnections() const {
    MutexLock lock(queriesMutex_);
    return streams_.size();
}

std::size_t DnsAnswerCache::remember(const DnsAnswer& answer, User user) {
    const MonotonicTime now = clock_.monotonicNow();
    const std::size_t userEntries = userShare(capacity_);
    const std::size_t userWeight = userShare(byteCapacity_);
    MutexLock lock(mutex_);
    for (const DnsAnswer::Address& address : answer.addresses) {
        std::string key = userKey(user, address.bytes);
        if (const auto found = index_.find(key); found != index_.end()) forgetEntry(found->second);
        UserEntries& own = userEntries_[user];
        entries_.push_front(Entry{key,
                                  user,
                                  answer.name,
                                  now + keptFor(address.ttlSeconds),
                                  ++learned_,
                                  entryOverhead + key.size() + answer.name.size(),
                                  {}});
        own.order.push_front(entries_.begin());
        entries_.front().ofUser = own.order.begin();
        own.weight += entries_.front().weight;
        weight_ += entries_.front().weight;
        index_.emplace(std::move(key), entries_.begin());
        // The user's own least recently used names make room first, then anyone's.
        while (own.order.size() > userEntries || own.weight > userWeight) {
            const bool last = own.order.size() == 1;
            forgetEntry(own.order.back());
            if (last) break;  // heavier than a share: not kept
        }
        while (entries_.size() > capacity_ || weight_ > byteCapacity_) forgetEntry(std::prev(entries_.end()));
    }
    return answer.addresses.size();
}

void DnsAnswerCache::use(Entries::iterator entry) {
    entries_.splice(entries_.begin(), entries_, entry);
    auto& order = userEntries_.at(entry->user).order;
    order.splice(order.begin(), order, entry->ofUser);
}

void DnsAnswerCache::forgetEntry(Entries::iterator entry) {
    const auto own = userEntries_.find(entry->user);
    own->second.order.erase(entry->ofUser);
    own->second.weight -= entry->weight;
    if (own->second.order.empty()) userEntries_.erase(own);
    weight_ -= entry->weight;
    index_.erase(entry->key);
    entries_.erase(entry);
}

DnsAnswerCache::Entries::iterator DnsAnswerCache::entryOf(User user, std::string_view address, MonotonicTime now) {
    const auto found = index_.find(userKey(user, address));
    if (found == index_.end()) return entries_.end();
    if (found->second->expiry < now) {
        forgetEntry(found->second);
        return entries_.end();
    }
    return found->second;
}

std::optional<std::string> DnsAnswerCache::name(std::span<const std::uint8_t> address, std::optional<User> user) {
    if (isNameserver(address)) return std::nullopt;
    const MonotonicTime now = clock_.monotonicNow();
    MutexLock lock(mutex_);
    auto chosen = user ? entryOf(*user, bytesOf(address), now) : entries_.end();
    if (chosen == entries_.end()) {
        for (const User shared : sharedUsers_) {
            if (user == shared) continue;
            const auto found = entryOf(shared, bytesOf(address), now);
            if (found != entries_.end() && (chosen == entries_.end() || found->learned > chosen->learned)) {
                chosen = found;
            }
        }
    }
    if (chosen == entries_.end()) return std::nullopt;
    use(chosen);
    return chosen->name;
}

std::optional<std::string> DnsAnswerCache::name(std::span<const std::uint8_t> address, std::optional<User> user,
                                                MonotonicTime deadline) {
    {
        const std::string key(bytesOf(address));
        std::unique_lock lock(queueMutex_);
        while (awaited_.contains(key) && clock_.monotonicNow() < deadline)
            clock_.waitUntil(answerRead_, lock, deadline);
    }
    return name(address, user);
}

std::size_t DnsAnswerCache::size() const {
    MutexLock lock(mutex_);
    return entries_.size();
}

}  // namespace corvagate::platform

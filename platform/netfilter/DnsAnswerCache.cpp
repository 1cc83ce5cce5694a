#include "platform/netfilter/DnsAnswerCache.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_set>

#include "platform/netfilter/PacketHeaders.hpp"

namespace corvagate::platform {

namespace {

constexpr std::uint16_t classInternet = 1;
constexpr std::uint8_t synFlag = 0x02;
constexpr std::uint8_t ackFlag = 0x10;

// What identifies a query and its answer: the protocol, the client's and the server's address and
// port, the transaction id and the question (its name without regard to case).
std::string queryKey(const PacketHeaders& headers, bool fromClient, const DnsMessage& message) {
    const auto client = fromClient ? headers.sourceAddress() : headers.destinationAddress();
    const auto server = fromClient ? headers.destinationAddress() : headers.sourceAddress();
    const std::uint16_t clientPort = fromClient ? headers.sourcePort : headers.destinationPort;
    const std::uint16_t serverPort = fromClient ? headers.destinationPort : headers.sourcePort;
    std::string key;
    key.reserve(48 + message.questionName.key.size());
    const auto put16 = [&key](std::uint16_t value) {
        key += static_cast<char>(value >> 8);
        key += static_cast<char>(value & 0xff);
    };
    key += static_cast<char>(headers.protocol);
    key += static_cast<char>(client.size());
    key.append(reinterpret_cast<const char*>(client.data()), client.size());
    key.append(reinterpret_cast<const char*>(server.data()), server.size());
    put16(clientPort);
    put16(serverPort);
    put16(message.id);
    put16(message.questionType);
    put16(message.questionClass);
    key += message.questionName.key;
    return key;
}

}  // namespace

DnsAnswerCache::DnsAnswerCache(std::size_t capacity, Clock& clock, std::size_t queryCapacity)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      clock_(clock),
      queryCapacity_(std::max<std::size_t>(queryCapacity, 1)) {}

std::optional<DnsAnswer> DnsAnswerCache::read(const DnsMessage& response) {
    if (!response.response || response.opcode != 0 || response.responseCode != 0) return std::nullopt;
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
    // mix of cases (0x20 randomisation, or as the program spelled it).
    answer.name = response.questionName.key;
    if (answer.name.size() > 1 && answer.name.back() == '.') answer.name.pop_back();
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

bool DnsAnswerCache::follow(std::span<const std::uint8_t> packet) {
    const auto headers = parsePacketHeaders(packet);
    if (!headers || headers->protocol != 6 || headers->destinationPort != 53 ||
        (headers->tcpFlags & (synFlag | ackFlag)) != synFlag) {
        return false;
    }
    const MonotonicTime now = clock_.monotonicNow();
    MutexLock lock(queriesMutex_);
    streams_.follow(*headers, now);
    // With TCP Fast Open the query rides in the SYN, and the server's SYN-ACK acknowledges it: missed,
    // it would leave the connection without its place.
    if (!headers->payload.empty()) (void)noteQueries(*headers, now);
    return true;
}

std::size_t DnsAnswerCache::noteQuery(std::span<const std::uint8_t> packet) {
    const auto headers = parsePacketHeaders(packet);
    if (!headers || headers->destinationPort != 53) return 0;
    const MonotonicTime now = clock_.monotonicNow();
    MutexLock lock(queriesMutex_);
    return noteQueries(*headers, now);
}

std::size_t DnsAnswerCache::noteQueries(const PacketHeaders& headers, MonotonicTime now) {
    std::size_t noted = 0;
    forgetExpiredQueries(now);
    forEachMessage(headers, DnsTcpStreams::Side::client, now, [&](std::span<const std::uint8_t> carried) {
        const auto message = readDnsMessage(carried);
        if (!message || message->response || message->opcode != 0) return;
        std::string key = queryKey(headers, true, *message);
        // A query sent again (same id and question) only waits longer.
        if (const auto found = queryIndex_.find(key); found != queryIndex_.end()) {
            queries_.erase(found->second);
            queryIndex_.erase(found);
        }
        while (queries_.size() >= queryCapacity_) {
            queryIndex_.erase(queries_.front().key);
            queries_.pop_front();
        }
        queries_.push_back(Query{key, now + queryLifetime});
        queryIndex_.emplace(std::move(key), std::prev(queries_.end()));
        ++noted;
    });
    return noted;
}

std::size_t DnsAnswerCache::queueAnswers(std::span<const std::uint8_t> packet) {
    const auto headers = parsePacketHeaders(packet);
    if (!headers || headers->sourcePort != 53) return 0;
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
            queries_.erase(found->second);
            queryIndex_.erase(found);
            if (message->opcode != 0 || message->responseCode != 0) return;
            QueuedAnswer answer;
            for (const DnsRecord& record : message->answers) {
                if ((record.type == DnsRecord::a || record.type == DnsRecord::aaaa) &&
                    record.recordClass == classInternet) {
                    answer.addresses.emplace_back(reinterpret_cast<const char*>(record.data.data()),
                                                  record.data.size());
                }
            }
            if (answer.addresses.empty()) return;
            answer.message.assign(carried.begin(), carried.end());
            taken.push_back(std::move(answer));
        });
    }
    std::size_t queued = 0;
    std::lock_guard lock(queueMutex_);
    for (QueuedAnswer& answer : taken) {
        if (queuedBytes_ + answer.message.size() > maxQueuedBytes) continue;
        queuedBytes_ += answer.message.size();
        for (const std::string& address : answer.addresses) ++awaited_[address];
        queue_.push_back(std::move(answer));
        ++queued;
    }
    return queued;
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
        }
        const auto message = readDnsMessage(next.message);
        const auto answer = message ? read(*message) : std::nullopt;
        if (answer) named += remember(*answer);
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
    while (!queries_.empty() && queries_.front().expiry <= now) {
        queryIndex_.erase(queries_.front().key);
        queries_.pop_front();
    }
}

std::size_t DnsAnswerCache::pendingQueries() const {
    MutexLock lock(queriesMutex_);
    return queries_.size();
}

std::size_t DnsAnswerCache::followedConnections() const {
    MutexLock lock(queriesMutex_);
    return streams_.size();
}

std::size_t DnsAnswerCache::remember(const DnsAnswer& answer) {
    const MonotonicTime now = clock_.monotonicNow();
    MutexLock lock(mutex_);
    for (const DnsAnswer::Address& address : answer.addresses) {
        if (const auto found = index_.find(address.bytes); found != index_.end()) {
            entries_.erase(found->second);
            index_.erase(found);
        }
        entries_.push_front(Entry{address.bytes, answer.name, now + std::chrono::seconds(address.ttlSeconds)});
        index_.emplace(address.bytes, entries_.begin());
        while (entries_.size() > capacity_) {
            index_.erase(entries_.back().address);
            entries_.pop_back();
        }
    }
    return answer.addresses.size();
}

std::optional<std::string> DnsAnswerCache::name(std::span<const std::uint8_t> address) {
    const std::string key(reinterpret_cast<const char*>(address.data()), address.size());
    const MonotonicTime now = clock_.monotonicNow();
    MutexLock lock(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    if (found->second->expiry < now) {
        entries_.erase(found->second);
        index_.erase(found);
        return std::nullopt;
    }
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->name;
}

std::optional<std::string> DnsAnswerCache::name(std::span<const std::uint8_t> address, MonotonicTime deadline) {
    {
        const std::string key(reinterpret_cast<const char*>(address.data()), address.size());
        std::unique_lock lock(queueMutex_);
        while (awaited_.contains(key) && clock_.monotonicNow() < deadline)
            clock_.waitUntil(answerRead_, lock, deadline);
    }
    return name(address);
}

std::size_t DnsAnswerCache::size() const {
    MutexLock lock(mutex_);
    return entries_.size();
}

}  // namespace corvagate::platform

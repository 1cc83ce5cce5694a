/*
 * Turns DNS responses into a map from address bytes to the name that was asked, and answers
 * lookups by address from it. A packet is reduced to its DNS message, ldns parses the message, the
 * CNAME chain is followed, and each matching address record is stored with its expiry. The list
 * keeps the entries in order of use while the index points into it by address; both change
 * together under the mutex, which is not held during parsing.
 */
#include "platform/DnsAnswerCache.hpp"

#include <ldns/ldns.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

#include "platform/PacketHeaders.hpp"

namespace corvagate::platform {

namespace {

struct PacketDeleter {
    void operator()(ldns_pkt* packet) const { ldns_pkt_free(packet); }
};

bool inChain(const std::vector<const ldns_rdf*>& chain, const ldns_rdf* name) {
    return std::any_of(chain.begin(), chain.end(),
                       [&](const ldns_rdf* known) { return ldns_dname_compare(known, name) == 0; });
}

// ldns_rdf2str hands over an allocated string, which is freed here once copied. The root name "."
// keeps its dot because of the length test.
std::optional<std::string> nameText(const ldns_rdf* name) {
    char* raw = ldns_rdf2str(name);
    if (raw == nullptr) return std::nullopt;
    std::string text(raw);
    std::free(raw);
    if (text.size() > 1 && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

DnsAnswerCache::DnsAnswerCache(std::size_t capacity, const Clock& clock)
    : capacity_(std::max<std::size_t>(capacity, 1)), clock_(clock) {}

std::size_t DnsAnswerCache::learn(std::span<const std::uint8_t> message) {
    ldns_pkt* raw = nullptr;
    if (ldns_wire2pkt(&raw, message.data(), message.size()) != LDNS_STATUS_OK || raw == nullptr) return 0;
    const std::unique_ptr<ldns_pkt, PacketDeleter> packet(raw);
    if (!ldns_pkt_qr(packet.get()) || ldns_pkt_get_rcode(packet.get()) != LDNS_RCODE_NOERROR) return 0;
    const ldns_rr_list* question = ldns_pkt_question(packet.get());
    if (question == nullptr || ldns_rr_list_rr_count(question) != 1) return 0;
    const ldns_rdf* asked = ldns_rr_owner(ldns_rr_list_rr(question, 0));
    const auto askedText = asked != nullptr ? nameText(asked) : std::nullopt;
    if (!askedText) return 0;

    const ldns_rr_list* answer = ldns_pkt_answer(packet.get());
    const std::size_t count = answer != nullptr ? ldns_rr_list_rr_count(answer) : 0;
    // The chain borrows pointers from the packet, which must outlive it. Given b->c, a->b and an
    // address for c, in that order, and a question for a, the first pass adds b, the second c and
    // the third nothing. Targets already known are refused, so a CNAME cycle ends too.
    std::vector<const ldns_rdf*> chain{asked};
    // CNAME records may come in any order; each pass adds the targets of the names known so far.
    for (bool grew = true; grew && chain.size() <= count;) {
        grew = false;
        for (std::size_t i = 0; i < count; ++i) {
            const ldns_rr* record = ldns_rr_list_rr(answer, i);
            if (ldns_rr_get_type(record) != LDNS_RR_TYPE_CNAME || ldns_rr_rd_count(record) < 1) continue;
            const ldns_rdf* target = ldns_rr_rdf(record, 0);
            if (target != nullptr && inChain(chain, ldns_rr_owner(record)) && !inChain(chain, target)) {
                chain.push_back(target);
                grew = true;
            }
        }
    }
    std::size_t named = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const ldns_rr* record = ldns_rr_list_rr(answer, i);
        const ldns_rr_type type = ldns_rr_get_type(record);
        if ((type != LDNS_RR_TYPE_A && type != LDNS_RR_TYPE_AAAA) || ldns_rr_rd_count(record) < 1) continue;
        if (!inChain(chain, ldns_rr_owner(record))) continue;
        const ldns_rdf* data = ldns_rr_rdf(record, 0);
        // The exact size makes the copy below stay within the record, and keeps IPv4 and IPv6 keys
        // apart by their length.
        const std::size_t expected = type == LDNS_RR_TYPE_A ? 4 : 16;
        if (data == nullptr || ldns_rdf_size(data) != expected) continue;
        const auto* bytes = ldns_rdf_data(data);
        remember(std::string(reinterpret_cast<const char*>(bytes), expected), *askedText, ldns_rr_ttl(record));
        ++named;
    }
    return named;
}

std::size_t DnsAnswerCache::learnFromPacket(std::span<const std::uint8_t> packet) {
    const auto headers = parsePacketHeaders(packet);
    if (!headers || headers->sourcePort != 53) return 0;
    if (headers->protocol == 17) return learn(headers->payload);
    if (headers->protocol != 6 || headers->payload.size() < 2) return 0;
    // DNS over TCP puts a big-endian length before the message: bytes 1 and 44 mean 300, so the
    // payload must hold at least 302 bytes. Whatever follows that message is not read.
    const std::size_t length =
        static_cast<std::size_t>(headers->payload[0]) << 8 | static_cast<std::size_t>(headers->payload[1]);
    if (length == 0 || length > headers->payload.size() - 2) return 0;
    return learn(headers->payload.subspan(2, length));
}

void DnsAnswerCache::remember(std::string address, const std::string& name, std::uint32_t ttlSeconds) {
    const MonotonicTime expiry = clock_.monotonicNow() + std::chrono::seconds(ttlSeconds);
    MutexLock lock(mutex_);
    // The old entry goes first, since emplace would leave an existing key pointing at it.
    if (const auto found = index_.find(address); found != index_.end()) {
        entries_.erase(found->second);
        index_.erase(found);
    }
    // The address is copied into the entry before it is moved into the index; eviction needs the
    // entry's copy to find the index key.
    entries_.push_front(Entry{address, name, expiry});
    index_.emplace(std::move(address), entries_.begin());
    // Capacity is at least 1, so the entry just put at the front survives.
    while (entries_.size() > capacity_) {
        index_.erase(entries_.back().address);
        entries_.pop_back();
    }
}

std::optional<std::string> DnsAnswerCache::name(std::span<const std::uint8_t> address) {
    const std::string key(reinterpret_cast<const char*>(address.data()), address.size());
    const MonotonicTime now = clock_.monotonicNow();
    MutexLock lock(mutex_);
    const auto found = index_.find(key);
    if (found == index_.end()) return std::nullopt;
    // An entry is still valid at the very moment of its expiry. Expired entries leave only on
    // lookup, replacement or eviction, so size() can count some.
    if (found->second->expiry < now) {
        entries_.erase(found->second);
        index_.erase(found);
        return std::nullopt;
    }
    // Splicing relinks the node without invalidating iterators, so the index needs no update.
    entries_.splice(entries_.begin(), entries_, found->second);
    return found->second->name;
}

std::size_t DnsAnswerCache::size() const {
    MutexLock lock(mutex_);
    return entries_.size();
}

}  // namespace corvagate::platform

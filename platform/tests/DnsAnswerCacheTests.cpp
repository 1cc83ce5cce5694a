/*
 * Builds DNS messages and IP packets byte by byte and checks what the cache learns from them. One
 * group of tests hands messages straight to reading and storing through learn. Another wraps them
 * in packets, where noteQuery must first have seen the matching query before learnFromPacket
 * accepts an answer. A manual clock drives the expiry of names and queries, and the last test
 * covers the packet header parser that splits addresses, ports and payload.
 */
#include "platform/DnsAnswerCache.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/PacketHeaders.hpp"
#include "testing/ManualClock.hpp"

namespace corvagate::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends the high byte first, the network order used by DNS, IP, UDP and TCP: 0x1234 becomes
// 0x12, 0x34. Bits above the low 16 are dropped.
void put16(Bytes& bytes, unsigned value) {
    bytes.push_back(static_cast<std::uint8_t>(value >> 8));
    bytes.push_back(static_cast<std::uint8_t>(value & 0xff));
}

// Writes each label after its length and ends with a zero byte: "a.test" becomes 1, a, 4, test, 0.
// Labels must be at most 63 bytes long, since larger length bytes have another meaning in DNS. An
// empty name gives just the zero byte.
void putName(Bytes& bytes, const std::string& name) {
    std::size_t start = 0;
    while (start < name.size()) {
        // Without a further dot, find returns npos and min turns it into the end of the name;
        // start then passes the end and the loop stops.
        const std::size_t end = std::min(name.find('.', start), name.size());
        bytes.push_back(static_cast<std::uint8_t>(end - start));
        bytes.insert(bytes.end(), name.begin() + static_cast<std::ptrdiff_t>(start),
                     name.begin() + static_cast<std::ptrdiff_t>(end));
        start = end + 1;
    }
    bytes.push_back(0);
}

// One answer record before encoding. Type and data are not checked against each other, which lets
// tests build an A record of three or five bytes.
struct Record {
    std::string owner;
    unsigned type;  // 1 A, 5 CNAME, 28 AAAA
    std::uint32_t ttl;
    Bytes data;  // for CNAME: the target name in wire form
};

Bytes nameBytes(const std::string& name) {
    Bytes bytes;
    putName(bytes, name);
    return bytes;
}

// A response (or, with flags, anything else) to one question for `question`.
Bytes dnsMessage(const std::string& question, const std::vector<Record>& answers, unsigned flags = 0x8180,
                 unsigned answerCount = ~0u) {
    Bytes bytes;
    // A fixed transaction id, so a query and an answer built here match unless withId changes one
    // of them.
    put16(bytes, 0x1234);
    // The default 0x8180 marks a response without error. 0x0100 makes it a query, and 0x8183 a
    // response with an error code.
    put16(bytes, flags);
    put16(bytes, 1);
    // The value ~0u stands for the true number of records; another value lets the header claim a
    // count that the body does not have.
    put16(bytes, answerCount == ~0u ? static_cast<unsigned>(answers.size()) : answerCount);
    put16(bytes, 0);
    put16(bytes, 0);
    putName(bytes, question);
    // Question type A and class IN. The question stays of type A even when the answers hold AAAA
    // records.
    put16(bytes, 1);
    put16(bytes, 1);
    for (const Record& record : answers) {
        putName(bytes, record.owner);
        put16(bytes, record.type);
        put16(bytes, 1);
        // The 32-bit TTL goes out as two halves, the high one first.
        put16(bytes, record.ttl >> 16);
        put16(bytes, record.ttl & 0xffff);
        put16(bytes, static_cast<unsigned>(record.data.size()));
        bytes.insert(bytes.end(), record.data.begin(), record.data.end());
    }
    return bytes;
}

// What a message teaches when it is taken as a matched answer; 0 when it teaches nothing.
std::size_t learn(DnsAnswerCache& cache, const Bytes& message) {
    // Goes around noteQuery and learnFromPacket, so tests of reading and storing need no packets.
    // Parsing and picking the answer can each yield nothing, and both cases end as 0.
    const auto read = readDnsMessage(message);
    const auto answer = read ? DnsAnswerCache::read(*read) : std::nullopt;
    return answer ? cache.remember(*answer) : 0;
}

const Bytes address7{10, 0, 0, 7};
const Bytes address6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};

TEST(DnsAnswerCache, NamesEachAnsweredAddressWithTheNameAskedAlongTheCnameChain) {
    ManualClock clock;
    DnsAnswerCache cache(16, clock);
    // The CNAME comes after the record it explains: order does not matter.
    const Bytes message = dnsMessage("www.Example.test", {{"cdn.example.net", 1, 60, address7},
                                                          {"www.example.test", 5, 60, nameBytes("cdn.example.net")},
                                                          {"cdn.example.net", 28, 60, address6},
                                                          {"elsewhere.test", 1, 60, {10, 0, 0, 8}}});
    EXPECT_EQ(learn(cache, message), 2u);
    // The asked spelling is kept, with its capital E, though the CNAME record's owner is in lower
    // case: names are matched without regard to case.
    EXPECT_EQ(cache.name(address7), "www.Example.test");
    EXPECT_EQ(cache.name(address6), "www.Example.test");
    EXPECT_EQ(cache.name(Bytes{10, 0, 0, 8}), std::nullopt) << "a record the question does not lead to";
}

TEST(DnsAnswerCache, KeepsTheNewestNameUntilItsTtlEnds) {
    ManualClock clock;
    DnsAnswerCache cache(16, clock);
    learn(cache, dnsMessage("old.test", {{"old.test", 1, 300, address7}}));
    learn(cache, dnsMessage("new.test", {{"new.test", 1, 30, address7}}));
    // The newer answer replaces the name together with its lifetime, 30 seconds instead of 300.
    EXPECT_EQ(cache.name(address7), "new.test");
    clock.advance(std::chrono::seconds(30));
    // A name is still valid at exactly its TTL and gone one second later. The older answer, which
    // would have lasted 300 seconds, does not come back.
    EXPECT_EQ(cache.name(address7), "new.test");
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(cache.name(address7), std::nullopt);
}

TEST(DnsAnswerCache, ForgetsTheLeastRecentlyUsedAddressBeyondItsCapacity) {
    ManualClock clock;
    DnsAnswerCache cache(2, clock);
    learn(cache, dnsMessage("a.test", {{"a.test", 1, 60, {10, 0, 0, 1}}}));
    learn(cache, dnsMessage("b.test", {{"b.test", 1, 60, {10, 0, 0, 2}}}));
    EXPECT_EQ(cache.name(Bytes{10, 0, 0, 1}), "a.test");  // now the most recently used
    learn(cache, dnsMessage("c.test", {{"c.test", 1, 60, {10, 0, 0, 3}}}));
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.name(Bytes{10, 0, 0, 2}), std::nullopt);
    EXPECT_EQ(cache.name(Bytes{10, 0, 0, 1}), "a.test");
    EXPECT_EQ(cache.name(Bytes{10, 0, 0, 3}), "c.test");
}

TEST(DnsAnswerCache, IgnoresMalformedAndUnusableMessages) {
    const Bytes valid = dnsMessage("host.test", {{"host.test", 1, 60, address7}});
    // Cuts three of the four address bytes, while the record still announces a length of 4.
    Bytes truncated(valid.begin(), valid.end() - 3);
    // The answer's owner name is a compression pointer to itself.
    Bytes loop = dnsMessage("host.test", {});
    // The header takes 12 bytes, the question name 11 and its type and class 4, so the answer
    // starts at offset 27. The pointer written there is 0xc000 | 27 and leads to itself.
    put16(loop, 0xc000 | static_cast<unsigned>(loop.size()));
    // Byte 7 is the low byte of the answer count. It was 0, because the message was built without
    // records.
    loop[7] = 1;
    for (const unsigned field : {1u, 1u, 0u, 60u, 4u}) put16(loop, field);  // A, IN, TTL 60, 4 bytes
    loop.insert(loop.end(), address7.begin(), address7.end());
    Bytes pointerBeyondEnd = loop;
    // The message is 43 bytes long, so this is offset 28, the low byte of the pointer. The pointer
    // now leads to offset 255, beyond the end.
    pointerBeyondEnd[loop.size() - 15] = 0xff;
    Bytes wrongLength = dnsMessage("host.test", {{"host.test", 1, 60, {10, 0, 0}}});
    Bytes longLength = dnsMessage("host.test", {{"host.test", 1, 60, {10, 0, 0, 7, 0}}});
    // An MX record whose RDLENGTH covers an A record after its own fields: read by its fields,
    // the A record would look like the message's second answer.
    Bytes hiddenRecord = {0, 10};
    putName(hiddenRecord, "mail.host.test");
    // 0xc00c points to offset 12, the question's name, so the hidden record would be a fitting
    // answer if it were read as one.
    for (const unsigned field : {0xc00cu, 1u, 1u, 0u, 60u, 4u}) put16(hiddenRecord, field);
    hiddenRecord.insert(hiddenRecord.end(), address7.begin(), address7.end());
    // The count of 2 invites a reader to look for a second record; a reader that skips by RDLENGTH
    // is then at the end of the message.
    Bytes mxHidingA = dnsMessage("host.test", {{"host.test", 15, 60, hiddenRecord}}, 0x8180, 2);
    Bytes cnameShorterThanItsData = nameBytes("other.test");
    // The extra byte makes RDLENGTH 13 for a name that takes 12, and the two must agree.
    cnameShorterThanItsData.push_back(0);
    Bytes forwardPointer = dnsMessage("host.test", {{"host.test", 1, 60, address7}});
    // Replaces the start of the question's name at offset 12 with a pointer to offset 30, which
    // lies later in the message. Pointers may only lead back.
    forwardPointer[12] = 0xc0;
    forwardPointer[13] = 30;
    // The answer's owner is the last of 200 pointers, each to the one before it.
    Bytes pointerChain = dnsMessage("host.test", {});
    const std::size_t firstPointer = pointerChain.size();
    put16(pointerChain, 0xc00c);
    for (std::size_t i = 1; i < 200; ++i)
        put16(pointerChain, 0xc000 | static_cast<unsigned>(firstPointer + 2 * (i - 1)));
    pointerChain[7] = 1;
    put16(pointerChain, 0xc000 | static_cast<unsigned>(pointerChain.size() - 2));
    for (const unsigned field : {1u, 1u, 0u, 60u, 4u}) put16(pointerChain, field);
    pointerChain.insert(pointerChain.end(), address7.begin(), address7.end());

    const std::vector<std::pair<const char*, Bytes>> cases = {
        {"empty", {}},
        {"shorter than a header", {0x12, 0x34, 0x81}},
        {"truncated record", truncated},
        {"compression loop", loop},
        {"pointer beyond the message", pointerBeyondEnd},
        {"huge answer count", dnsMessage("host.test", {{"host.test", 1, 60, address7}}, 0x8180, 0xffff)},
        {"query, not an answer", dnsMessage("host.test", {{"host.test", 1, 60, address7}}, 0x0100)},
        {"error code", dnsMessage("host.test", {{"host.test", 1, 60, address7}}, 0x8183)},
        {"A record of three bytes", wrongLength},
        {"A record with RDLENGTH 5", longLength},
        {"A record hidden in an MX record's data", mxHidingA},
        {"CNAME name shorter than its data",
         dnsMessage("host.test", {{"host.test", 5, 60, cnameShorterThanItsData}, {"other.test", 1, 60, address7}})},
        {"pointer forward", forwardPointer},
        {"more pointers than a name can need", pointerChain},
    };
    for (const auto& [label, message] : cases) {
        // A new cache for each case, so that one message that wrongly taught something cannot
        // affect the next.
        DnsAnswerCache cache;
        EXPECT_EQ(learn(cache, message), 0u) << label;
        EXPECT_EQ(cache.size(), 0u) << label;
    }
}

// A CNAME chain of `links` names listed last link first, then the address of its end.
Bytes reversedChain(std::size_t links) {
    std::vector<Record> records;
    const auto link = [](std::size_t i) { return "l" + std::to_string(i) + ".chain.test"; };
    // Counts down without letting the unsigned index wrap. For two links the records are l1 to l2,
    // then l0 to l1, then the address of l2. A reader that goes through the list in order would
    // gain only one link per pass, which makes this the costly order.
    for (std::size_t i = links; i-- > 0;) records.push_back({link(i), 5, 60, nameBytes(link(i + 1))});
    records.push_back({link(links), 1, 60, address7});
    return dnsMessage(link(0), records);
}

TEST(DnsAnswerCache, LongChainsAndFloodsOfRecordsAreBoundedAndReadWithoutTheCache) {
    // Reading takes no cache at all, so a lookup can never wait for a message being read.
    static_assert(std::is_same_v<decltype(&DnsAnswerCache::read), std::optional<DnsAnswer> (*)(const DnsMessage&)>);

    DnsAnswerCache cache;
    // Exactly the bound still resolves, and the address gets the name at the head of the chain;
    // one more link teaches nothing.
    EXPECT_EQ(learn(cache, reversedChain(DnsAnswerCache::maxChainLength)), 1u);
    EXPECT_EQ(cache.name(address7), "l0.chain.test");
    DnsAnswerCache other;
    EXPECT_EQ(learn(other, reversedChain(DnsAnswerCache::maxChainLength + 1)), 0u) << "a chain beyond the bound";
    // The address record adds one to the links, so this message has exactly maxAnswerRecords
    // records.
    EXPECT_EQ(learn(other, reversedChain(DnsMessage::maxAnswerRecords - 1)), 0u);

    // The 64 kB worst case: thousands of links, refused by its record count before any is read.
    const Bytes worst = reversedChain(3400);
    ASSERT_GT(worst.size(), 60000u);
    EXPECT_EQ(readDnsMessage(worst), std::nullopt);
    // The same cache took both refused chains above, so it also shows that no part of them was
    // stored.
    EXPECT_EQ(other.size(), 0u);
}

// An IPv4 packet from 10.0.0.`from` port `fromPort` to 10.0.0.`to` port `toPort` carrying
// `payload` over UDP or TCP.
Bytes ipv4Packet(int protocol, std::uint8_t from, unsigned fromPort, std::uint8_t to, unsigned toPort,
                 const Bytes& payload) {
    // Header sizes: 8 bytes for UDP, which is protocol 17, and 20 for TCP without options.
    const std::size_t transportLength = protocol == 17 ? 8 : 20;
    const std::size_t total = 20 + transportLength + payload.size();
    // 0x45 is version 4 with a header of 5 words, or 20 bytes. The header checksum stays 0, so
    // these packets suit only a reader that does not verify it.
    Bytes packet = {0x45,
                    0,
                    static_cast<std::uint8_t>(total >> 8),
                    static_cast<std::uint8_t>(total & 0xff),
                    0,
                    0,
                    0x40,
                    0,
                    64,
                    static_cast<std::uint8_t>(protocol),
                    0,
                    0,
                    10,
                    0,
                    0,
                    from,
                    10,
                    0,
                    0,
                    to};
    put16(packet, fromPort);
    put16(packet, toPort);
    if (protocol == 17) {
        put16(packet, static_cast<unsigned>(8 + payload.size()));
        put16(packet, 0);
    } else {
        // Completes the TCP header after the ports: sequence and acknowledgement numbers, then
        // 0x50 for a header of 5 words, flags, window, checksum and urgent pointer. The payload
        // must begin 20 bytes in, as counted in transportLength.
        packet.insert(packet.end(), {0, 0, 0, 1, 0, 0, 0, 1, 0x50, 0x18, 0xff, 0xff, 0, 0, 0, 0});
    }
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// An answer from the resolver 10.0.0.53 to 10.0.0.1 port 40000, and the query it answers.
Bytes packetFromPort53(int protocol, const Bytes& payload) { return ipv4Packet(protocol, 53, 53, 1, 40000, payload); }
// Swaps both addresses and ports of packetFromPort53, so the two packets belong to one exchange.
Bytes packetToPort53(int protocol, const Bytes& payload) { return ipv4Packet(protocol, 1, 40000, 53, 53, payload); }

// Over TCP a DNS message is preceded by its length in two bytes; over UDP it is sent bare.
Bytes framed(const Bytes& message) {
    Bytes bytes;
    put16(bytes, static_cast<unsigned>(message.size()));
    bytes.insert(bytes.end(), message.begin(), message.end());
    return bytes;
}

// Works on its own copy, so the caller's message keeps its id. The message must have at least two
// bytes.
Bytes withId(Bytes message, unsigned id) {
    message[0] = static_cast<std::uint8_t>(id >> 8);
    message[1] = static_cast<std::uint8_t>(id & 0xff);
    return message;
}

TEST(DnsAnswerCache, AnAnswerTeachesOnlyWhenItAnswersAQueryThisMachineSentAndOnlyOnce) {
    const Bytes query = dnsMessage("host.test", {}, 0x0100);
    const Bytes answer = dnsMessage("HOST.test", {{"host.test", 1, 60, address7}});
    // Apart from the first, each packet differs from the right answer in one respect and comes
    // after a noted query. The empty packet marks the first case: the right answer, but with no
    // query noted before it.
    const std::vector<std::pair<const char*, Bytes>> forged = {
        {"unsolicited", {}},
        {"other transaction id", packetFromPort53(17, withId(answer, 0x4321))},
        {"other question", packetFromPort53(17, dnsMessage("other.test", {{"other.test", 1, 60, address7}}))},
        {"other client port", ipv4Packet(17, 53, 53, 1, 40001, answer)},
        {"other server", ipv4Packet(17, 54, 53, 1, 40000, answer)},
        {"over TCP", packetFromPort53(6, framed(answer))},
    };
    for (const auto& [label, packet] : forged) {
        ManualClock clock;
        DnsAnswerCache cache(16, clock);
        if (!packet.empty()) {
            ASSERT_TRUE(cache.noteQuery(packetToPort53(17, query))) << label;
        }
        EXPECT_EQ(cache.learnFromPacket(packet.empty() ? packetFromPort53(17, answer) : packet), 0u) << label;
        EXPECT_EQ(cache.name(address7), std::nullopt) << label;
    }

    ManualClock clock;
    DnsAnswerCache cache(16, clock);
    EXPECT_FALSE(cache.noteQuery(packetToPort53(17, answer))) << "an answer is no query";
    ASSERT_TRUE(cache.noteQuery(packetToPort53(17, query)));
    EXPECT_EQ(cache.learnFromPacket(packetFromPort53(17, answer)), 1u) << "names compare without regard to case";
    // The stored name has the spelling of the answer's question, not that of the query.
    EXPECT_EQ(cache.name(address7), "HOST.test");
    EXPECT_EQ(cache.learnFromPacket(packetFromPort53(17, answer)), 0u) << "the query was used up";

    ASSERT_TRUE(cache.noteQuery(packetToPort53(17, query)));
    // A query is already too old at exactly its lifetime, unlike a name, which still holds at
    // exactly its TTL.
    clock.advance(DnsAnswerCache::queryLifetime);
    EXPECT_EQ(cache.learnFromPacket(packetFromPort53(17, answer)), 0u) << "an answer after the query expired";
    // The expired query is also removed, not just passed over.
    EXPECT_EQ(cache.pendingQueries(), 0u);
}

TEST(DnsAnswerCache, KeepsAtMostItsCapacityOfQueriesTheOldestGoingFirst) {
    ManualClock clock;
    DnsAnswerCache cache(16, clock, 2);
    // The three queries differ only in their id, which is enough to keep them apart. With room for
    // two, noting id 3 pushes out id 1.
    for (const unsigned id : {1u, 2u, 3u}) {
        ASSERT_TRUE(cache.noteQuery(packetToPort53(17, withId(dnsMessage("host.test", {}, 0x0100), id))));
    }
    EXPECT_EQ(cache.pendingQueries(), 2u);
    const Bytes answer = dnsMessage("host.test", {{"host.test", 1, 60, address7}});
    EXPECT_EQ(cache.learnFromPacket(packetFromPort53(17, withId(answer, 1))), 0u);
    EXPECT_EQ(cache.learnFromPacket(packetFromPort53(17, withId(answer, 3))), 1u);
}

TEST(DnsAnswerCache, LearnsFromUdpDatagramsAndWholeTcpMessagesFromPort53) {
    const Bytes message = dnsMessage("host.test", {{"host.test", 1, 60, address7}});
    const Bytes framedMessage = framed(message);
    // One byte short, so the length prefix promises more than the segment holds.
    const Bytes partial(framedMessage.begin(), framedMessage.end() - 1);
    const Bytes query = dnsMessage("host.test", {}, 0x0100);
    const Bytes framedQuery = framed(query);

    DnsAnswerCache cache;
    ASSERT_TRUE(cache.noteQuery(packetToPort53(17, query)));
    EXPECT_EQ(cache.learnFromPacket(packetFromPort53(17, message)), 1u);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(cache.noteQuery(packetToPort53(6, framedQuery)));
    // Without the prefix the id 0x1234 is read as a length of 4660 bytes, far more than the 27
    // that follow from the start of the query.
    EXPECT_FALSE(cache.noteQuery(packetToPort53(6, query))) << "TCP without its length prefix";
    EXPECT_EQ(cache.learnFromPacket(packetFromPort53(6, framedMessage)), 1u);
    // Notes the query once more, so that the refusals below come from the framing and not from a
    // missing query.
    ASSERT_TRUE(cache.noteQuery(packetToPort53(6, framedQuery)));
    EXPECT_EQ(cache.learnFromPacket(packetFromPort53(6, partial)), 0u) << "a message split over segments";
    EXPECT_EQ(cache.learnFromPacket(packetFromPort53(6, message)), 0u) << "TCP without its length prefix";
    EXPECT_EQ(cache.name(address7), "host.test");
}

TEST(PacketHeaders, ReadsAddressesAndPortsAndRefusesWhatItCannotRead) {
    const Bytes udp = packetFromPort53(17, {1, 2, 3});
    const auto headers = parsePacketHeaders(udp);
    ASSERT_TRUE(headers);
    EXPECT_EQ(addressText(headers->sourceAddress()), "10.0.0.53");
    EXPECT_EQ(addressText(headers->destinationAddress()), "10.0.0.1");
    EXPECT_EQ(headers->protocol, 17);
    EXPECT_EQ(headers->sourcePort, 53);
    EXPECT_EQ(headers->destinationPort, 40000);
    EXPECT_EQ(Bytes(headers->payload.begin(), headers->payload.end()), (Bytes{1, 2, 3}));

    // IPv6 with a destination-options header before TCP.
    Bytes ipv6 = {0x60, 0, 0, 0, 0, 28, 60, 64};
    for (int i = 0; i < 15; ++i) ipv6.push_back(0);
    ipv6.push_back(1);  // ::1
    ipv6.insert(ipv6.end(), address6.begin(), address6.end());
    // The options header names 6, TCP, as what follows. Its length field of 0 means 8 bytes in
    // all, filled up with padding.
    ipv6.insert(ipv6.end(), {6, 0, 1, 4, 0, 0, 0, 0});
    put16(ipv6, 50000);
    put16(ipv6, 443);
    ipv6.insert(ipv6.end(), {0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xff, 0xff, 0, 0, 0, 0});
    const auto v6 = parsePacketHeaders(ipv6);
    ASSERT_TRUE(v6);
    EXPECT_EQ(addressText(v6->sourceAddress()), "::1");
    EXPECT_EQ(addressText(v6->destinationAddress()), "2001:db8::42");
    EXPECT_EQ(v6->protocol, 6);
    EXPECT_EQ(v6->destinationPort, 443);

    Bytes laterFragment = udp;
    // Sets the fragment offset to 8 units of 8 bytes, or 64 bytes. Such a fragment does not begin
    // with the UDP header, so there are no ports to read.
    laterFragment[7] = 8;
    Bytes badHeaderLength = udp;
    // Claims a header of 15 words, or 60 bytes, in a packet of 31.
    badHeaderLength[0] = 0x4f;
    Bytes tcpOffsetBeyondEnd = packetFromPort53(6, {});
    // Byte 32 is the data offset, 12 bytes into the TCP header. It now claims 60 bytes where 20
    // are present.
    tcpOffsetBeyondEnd[32] = 0xf0;
    // The cut at 24 bytes leaves half of the UDP header, and the one at 44 leaves half of the IPv6
    // options header.
    for (const Bytes& packet : {Bytes{}, Bytes(udp.begin(), udp.begin() + 24), laterFragment, badHeaderLength,
                                tcpOffsetBeyondEnd, Bytes(ipv6.begin(), ipv6.begin() + 44)}) {
        EXPECT_FALSE(parsePacketHeaders(packet));
    }
}

}  // namespace
}  // namespace corvagate::platform

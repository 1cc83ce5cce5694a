#include "platform/netfilter/DnsAnswerCache.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/netfilter/PacketHeaders.hpp"
#include "testing/DnsTestPackets.hpp"
#include "testing/ManualClock.hpp"
#include "testing/StillClock.hpp"

namespace corvagate::platform {
namespace {

using Bytes = DnsBytes;
using Record = DnsTestRecord;

constexpr DnsAnswerCache::User desktopUser = 1000;

// 10.0.0.53, the server of the test packets, as the one nameserver the system is configured with.
DnsAnswerCache::Options cacheOptions(Clock* clock = nullptr, std::size_t capacity = 16) {
    DnsAnswerCache::Options options;
    options.capacity = capacity;
    options.clock = clock;
    options.nameservers = [] {
        static const auto configured = std::make_shared<const ConfiguredNameservers::Addresses>(
            ConfiguredNameservers::Addresses{{{10, 0, 0, 53}}});
        return configured;
    };
    return options;
}
DnsAnswerCache::Options cacheOptions(Clock& clock, std::size_t capacity = 16) { return cacheOptions(&clock, capacity); }

// What a message teaches when it is taken as a matched answer; 0 when it teaches nothing.
std::size_t learn(DnsAnswerCache& cache, const Bytes& message) {
    const auto read = readDnsMessage(message);
    const auto answer = read ? DnsAnswerCache::read(*read) : std::nullopt;
    return answer ? cache.remember(*answer, desktopUser) : 0;
}

// What a packet from port 53 teaches once its answers are taken and read.
std::size_t learnFromPacket(DnsAnswerCache& cache, const Bytes& packet) {
    cache.queueAnswers(packet);
    return cache.readQueuedAnswers();
}

const Bytes address7{10, 0, 0, 7};
const Bytes address6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x42};

TEST(DnsAnswerCache, NamesEachAnsweredAddressWithTheNameAskedInLowerCaseAlongTheCnameChain) {
    ManualClock clock;
    DnsAnswerCache cache(cacheOptions(clock));
    // The CNAME comes after the record it explains: order does not matter.
    const Bytes message = dnsMessage("www.Example.test", {{"cdn.example.net", 1, 60, address7},
                                                          {"www.example.test", 5, 60, dnsNameBytes("cdn.example.net")},
                                                          {"cdn.example.net", 28, 60, address6},
                                                          {"elsewhere.test", 1, 60, {10, 0, 0, 8}}});
    EXPECT_EQ(learn(cache, message), 2u);
    EXPECT_EQ(cache.name(address7, desktopUser), "www.example.test");
    EXPECT_EQ(cache.name(address6, desktopUser), "www.example.test");
    EXPECT_EQ(cache.name(Bytes{10, 0, 0, 8}, desktopUser), std::nullopt) << "a record the question does not lead to";
}

TEST(DnsAnswerCache, KeepsTheNewestNameUntilItsTtlEnds) {
    ManualClock clock;
    DnsAnswerCache cache(cacheOptions(clock));
    learn(cache, dnsMessage("old.test", {{"old.test", 1, 300, address7}}));
    learn(cache, dnsMessage("new.test", {{"new.test", 1, 30, address7}}));
    EXPECT_EQ(cache.name(address7, desktopUser), "new.test");
    clock.advance(std::chrono::seconds(30));
    EXPECT_EQ(cache.name(address7, desktopUser), "new.test");
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(cache.name(address7, desktopUser), std::nullopt);
}

// One user's names take at most a quarter of the cache, its own least recently used going first,
// however many it looks up; a full cache lets go of the least recently used of all.
TEST(DnsAnswerCache, ForgetsTheLeastRecentlyUsedNamesBeyondAUsersShareAndBeyondItsCapacity) {
    ManualClock clock;
    DnsAnswerCache cache(cacheOptions(clock, 8));  // two names for each user
    const auto learnAs = [&](DnsAnswerCache::User user, const std::string& name, std::uint8_t last) {
        const auto answer = DnsAnswerCache::read(*readDnsMessage(dnsMessage(name, {{name, 1, 60, {10, 0, 0, last}}})));
        return cache.remember(*answer, user);
    };
    learnAs(desktopUser, "a.test", 1);
    learnAs(desktopUser, "b.test", 2);
    EXPECT_EQ(cache.name(Bytes{10, 0, 0, 1}, desktopUser), "a.test");  // now the most recently used
    learnAs(desktopUser, "c.test", 3);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.name(Bytes{10, 0, 0, 2}, desktopUser), std::nullopt);
    EXPECT_EQ(cache.name(Bytes{10, 0, 0, 1}, desktopUser), "a.test");
    EXPECT_EQ(cache.name(Bytes{10, 0, 0, 3}, desktopUser), "c.test");

    for (std::uint8_t last = 100; last < 130; ++last) learnAs(65534, "x.attacker.test", last);
    EXPECT_EQ(cache.size(), 4u) << "another user's lookups took no name of this user's";
    learnAs(2000, "d.test", 4);
    learnAs(2000, "e.test", 5);
    learnAs(2001, "f.test", 6);
    learnAs(2002, "g.test", 7);
    EXPECT_EQ(cache.size(), 8u);
    learnAs(2002, "h.test", 8);
    EXPECT_EQ(cache.size(), 8u);
    EXPECT_EQ(cache.name(Bytes{10, 0, 0, 1}, desktopUser), std::nullopt) << "the least recently used of all";
    EXPECT_EQ(cache.name(Bytes{10, 0, 0, 3}, desktopUser), "c.test");
}

// An answer to the question `name`, given in wire form, listing `address` under a pointer to it.
Bytes answerAsking(const Bytes& name, const Bytes& address, std::uint32_t ttl = 60) {
    Bytes message = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0};
    message.insert(message.end(), name.begin(), name.end());
    for (const unsigned field : {1u, 1u, 0xc00cu, 1u, 1u, ttl >> 16, ttl & 0xffffu, 4u}) putDns16(message, field);
    message.insert(message.end(), address.begin(), address.end());
    return message;
}

// Names of a full 255 bytes that print four times as long count as what they weigh.
TEST(DnsAnswerCache, OneUsersNamesWeighAtMostAShareOfItsBytes) {
    ManualClock clock;
    DnsAnswerCache::Options options = cacheOptions(clock, 64);
    options.byteCapacity = 4 * 3 * 1200;  // about two such names for each user
    DnsAnswerCache cache(options);
    Bytes heavy;
    for (int label = 0; label < 4; ++label) {
        heavy.push_back(label < 3 ? 63 : 61);
        heavy.insert(heavy.end(), label < 3 ? 63 : 61, 0x01);  // each printed as \001
    }
    heavy.push_back(0);
    ASSERT_EQ(heavy.size(), 255u);
    for (std::uint8_t last = 1; last <= 10; ++last) {
        const auto answer = DnsAnswerCache::read(*readDnsMessage(answerAsking(heavy, {10, 0, 0, last})));
        ASSERT_TRUE(answer);
        cache.remember(*answer, 65534);
    }
    EXPECT_LE(cache.size(), 3u);
    EXPECT_GE(cache.size(), 1u);
    learn(cache, dnsMessage("light.test", {{"light.test", 1, 60, address7}}));
    EXPECT_EQ(cache.name(address7, desktopUser), "light.test");
}

TEST(DnsAnswerCache, IgnoresMalformedAndUnusableMessages) {
    const Bytes valid = dnsMessage("host.test", {{"host.test", 1, 60, address7}});
    Bytes truncated(valid.begin(), valid.end() - 3);
    // The answer's owner name is a compression pointer to itself.
    Bytes loop = dnsMessage("host.test", {});
    putDns16(loop, 0xc000 | static_cast<unsigned>(loop.size()));
    loop[7] = 1;
    for (const unsigned field : {1u, 1u, 0u, 60u, 4u}) putDns16(loop, field);  // A, IN, TTL 60, 4 bytes
    loop.insert(loop.end(), address7.begin(), address7.end());
    Bytes pointerBeyondEnd = loop;
    pointerBeyondEnd[loop.size() - 15] = 0xff;
    Bytes wrongLength = dnsMessage("host.test", {{"host.test", 1, 60, {10, 0, 0}}});
    Bytes longLength = dnsMessage("host.test", {{"host.test", 1, 60, {10, 0, 0, 7, 0}}});
    // An MX record whose RDLENGTH covers an A record after its own fields: read by its fields,
    // the A record would look like the message's second answer.
    Bytes hiddenRecord = {0, 10};
    putDnsName(hiddenRecord, "mail.host.test");
    for (const unsigned field : {0xc00cu, 1u, 1u, 0u, 60u, 4u}) putDns16(hiddenRecord, field);
    hiddenRecord.insert(hiddenRecord.end(), address7.begin(), address7.end());
    Bytes mxHidingA = dnsMessage("host.test", {{"host.test", 15, 60, hiddenRecord}}, 0x8180, 2);
    Bytes cnameShorterThanItsData = dnsNameBytes("other.test");
    cnameShorterThanItsData.push_back(0);
    Bytes forwardPointer = dnsMessage("host.test", {{"host.test", 1, 60, address7}});
    forwardPointer[12] = 0xc0;
    forwardPointer[13] = 30;
    // The answer's owner is the last of 200 pointers, each to the one before it.
    Bytes pointerChain = dnsMessage("host.test", {});
    const std::size_t firstPointer = pointerChain.size();
    putDns16(pointerChain, 0xc00c);
    for (std::size_t i = 1; i < 200; ++i)
        putDns16(pointerChain, 0xc000 | static_cast<unsigned>(firstPointer + 2 * (i - 1)));
    pointerChain[7] = 1;
    putDns16(pointerChain, 0xc000 | static_cast<unsigned>(pointerChain.size() - 2));
    for (const unsigned field : {1u, 1u, 0u, 60u, 4u}) putDns16(pointerChain, field);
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
        DnsAnswerCache cache(cacheOptions());
        EXPECT_EQ(learn(cache, message), 0u) << label;
        EXPECT_EQ(cache.size(), 0u) << label;
    }
}

// A CNAME chain of `links` names listed last link first, then the address of its end.
Bytes reversedChain(std::size_t links) {
    std::vector<Record> records;
    const auto link = [](std::size_t i) { return "l" + std::to_string(i) + ".chain.test"; };
    for (std::size_t i = links; i-- > 0;) records.push_back({link(i), 5, 60, dnsNameBytes(link(i + 1))});
    records.push_back({link(links), 1, 60, address7});
    return dnsMessage(link(0), records);
}

TEST(DnsAnswerCache, LongChainsAndFloodsOfRecordsAreBoundedAndReadWithoutTheCache) {
    // Reading takes no cache at all: the lock lookups take is held only to store what was read.
    static_assert(std::is_same_v<decltype(&DnsAnswerCache::read), std::optional<DnsAnswer> (*)(const DnsMessage&)>);

    DnsAnswerCache cache(cacheOptions());
    EXPECT_EQ(learn(cache, reversedChain(DnsAnswerCache::maxChainLength)), 1u);
    EXPECT_EQ(cache.name(address7, desktopUser), "l0.chain.test");
    DnsAnswerCache other(cacheOptions());
    EXPECT_EQ(learn(other, reversedChain(DnsAnswerCache::maxChainLength + 1)), 0u) << "a chain beyond the bound";
    EXPECT_EQ(learn(other, reversedChain(DnsMessage::maxAnswerRecords - 1)), 0u);

    // The 64 kB worst case: thousands of links, refused by its record count before any is read.
    const Bytes worst = reversedChain(3400);
    ASSERT_GT(worst.size(), 60000u);
    EXPECT_EQ(readDnsMessage(worst), std::nullopt);
    EXPECT_EQ(other.size(), 0u);
}

TEST(DnsAnswerCache, AnAnswerTeachesOnlyWhenItAnswersAQueryThisMachineSentAndOnlyOnce) {
    const Bytes query = dnsMessage("host.test", {}, 0x0100);
    const Bytes answer = dnsMessage("HOST.test", {{"host.test", 1, 60, address7}});
    const std::vector<std::pair<const char*, Bytes>> forged = {
        {"unsolicited", {}},
        {"other transaction id", packetFromPort53(17, withDnsId(answer, 0x4321))},
        {"other question", packetFromPort53(17, dnsMessage("other.test", {{"other.test", 1, 60, address7}}))},
        {"other client port", ipv4Packet(17, 53, 53, 1, 40001, answer)},
        {"other server", ipv4Packet(17, 54, 53, 1, 40000, answer)},
        {"over TCP", packetFromPort53(6, framedDnsMessage(answer))},
    };
    for (const auto& [label, packet] : forged) {
        ManualClock clock;
        DnsAnswerCache cache(cacheOptions(clock));
        if (!packet.empty()) {
            ASSERT_TRUE(cache.noteQuery(packetToPort53(17, query), desktopUser)) << label;
        }
        EXPECT_EQ(learnFromPacket(cache, packet.empty() ? packetFromPort53(17, answer) : packet), 0u) << label;
        EXPECT_EQ(cache.name(address7, desktopUser), std::nullopt) << label;
    }

    ManualClock clock;
    DnsAnswerCache cache(cacheOptions(clock));
    EXPECT_FALSE(cache.noteQuery(packetToPort53(17, answer), desktopUser)) << "an answer is no query";
    ASSERT_TRUE(cache.noteQuery(packetToPort53(17, query), desktopUser));
    EXPECT_EQ(learnFromPacket(cache, packetFromPort53(17, answer)), 1u) << "names compare without regard to case";
    EXPECT_EQ(cache.name(address7, desktopUser), "host.test");
    EXPECT_EQ(learnFromPacket(cache, packetFromPort53(17, answer)), 0u) << "the query was used up";

    ASSERT_TRUE(cache.noteQuery(packetToPort53(17, query), desktopUser));
    clock.advance(DnsAnswerCache::queryLifetime);
    EXPECT_EQ(learnFromPacket(cache, packetFromPort53(17, answer)), 0u) << "an answer after the query expired";
    EXPECT_EQ(cache.pendingQueries(), 0u);
}

// A message the reader refuses is no answer, though it skims: the answer that follows it still
// finds its query.
TEST(DnsAnswerCache, AMalformedAnswerUsesUpNoQuery) {
    const Bytes query = dnsMessage("host.test", {}, 0x0100);
    const Bytes answer = dnsMessage("host.test", {{"host.test", 1, 60, address7}});
    // The answer's owner name is a pointer: past the end of the message, or forward.
    const auto ownerPointer = [](unsigned target) {
        Bytes message = dnsMessage("host.test", {});
        message[7] = 1;
        putDns16(message, 0xc000 | target);
        for (const unsigned field : {1u, 1u, 0u, 60u, 4u}) putDns16(message, field);  // A, IN, TTL 60, 4 bytes
        message.insert(message.end(), address7.begin(), address7.end());
        return message;
    };
    const std::vector<std::pair<const char*, Bytes>> malformed = {
        {"owner a pointer past the end", ownerPointer(0x3fff)},
        {"owner a pointer forward", ownerPointer(static_cast<unsigned>(query.size()) + 2)},
        {"CNAME target past the end",
         dnsMessage("host.test", {{"host.test", 5, 60, {0xc0, 0xff}}, {"host.test", 1, 60, address7}})},
    };
    for (const auto& [label, message] : malformed) {
        ManualClock clock;
        DnsAnswerCache cache(cacheOptions(clock));
        ASSERT_TRUE(cache.noteQuery(packetToPort53(17, query), desktopUser)) << label;
        ASSERT_TRUE(readDnsMessage(message, DnsReading::skim)) << label;
        EXPECT_EQ(learnFromPacket(cache, packetFromPort53(17, message)), 0u) << label;
        EXPECT_EQ(cache.pendingQueries(), 1u) << label;
        EXPECT_EQ(learnFromPacket(cache, packetFromPort53(17, answer)), 1u) << label;
        EXPECT_EQ(cache.name(address7, desktopUser), "host.test") << label;
    }
}

// One user's queries take at most a quarter of the table, its own oldest going first, so that a flood
// of them leaves another user's pending query in place; a full table lets go of the oldest of all.
TEST(DnsAnswerCache, KeepsAtMostAUsersShareOfQueriesAndItsCapacityTheOldestGoingFirst) {
    ManualClock clock;
    DnsAnswerCache::Options options = cacheOptions(clock);
    options.queryCapacity = 8;  // two for each user
    DnsAnswerCache cache(options);
    const auto query = [](unsigned id) {
        return packetToPort53(17, withDnsId(dnsMessage("host.test", {}, 0x0100), id));
    };
    const Bytes answer = dnsMessage("host.test", {{"host.test", 1, 60, address7}});
    ASSERT_EQ(cache.noteQuery(query(1), desktopUser), 1u);
    for (unsigned id = 100; id < 5100; ++id) ASSERT_EQ(cache.noteQuery(query(id), 65534), 1u);
    EXPECT_EQ(cache.pendingQueries(), 3u);
    EXPECT_EQ(learnFromPacket(cache, packetFromPort53(17, withDnsId(answer, 5097))), 0u)
        << "the user's own oldest went";
    EXPECT_EQ(learnFromPacket(cache, packetFromPort53(17, withDnsId(answer, 5099))), 1u);
    EXPECT_EQ(cache.name(address7, 65534), "host.test");
    EXPECT_EQ(learnFromPacket(cache, packetFromPort53(17, withDnsId(answer, 1))), 1u) << "another user's query stayed";
    EXPECT_EQ(cache.name(address7, desktopUser), "host.test");

    for (const DnsAnswerCache::User user : {1u, 2u, 3u, 4u}) {
        for (const unsigned id : {200u, 201u}) ASSERT_EQ(cache.noteQuery(query(id + 10 * user), user), 1u);
    }
    EXPECT_EQ(cache.pendingQueries(), 8u);
    EXPECT_EQ(cache.noteQuery(query(300), 5), 1u);
    EXPECT_EQ(cache.pendingQueries(), 8u);
    EXPECT_EQ(learnFromPacket(cache, packetFromPort53(17, withDnsId(answer, 210))), 0u) << "the oldest of all went";
    EXPECT_EQ(learnFromPacket(cache, packetFromPort53(17, withDnsId(answer, 211))), 1u);
}

// The program connects as soon as it has its answer, while the filter may not have read it yet.
TEST(DnsAnswerCache, AnAnswerQueuedBeforeALookupNamesItOnceReadWhileTheLookupWaits) {
    const Bytes query = dnsMessage("host.test", {}, 0x0100);
    const Bytes answer = dnsMessage("host.test", {{"host.test", 1, 60, address7}});
    StillClock clock;
    DnsAnswerCache cache(cacheOptions(clock));
    ASSERT_EQ(cache.noteQuery(packetToPort53(17, query), desktopUser), 1u);
    ASSERT_EQ(cache.queueAnswers(packetFromPort53(17, answer)), 1u);

    auto lookup = std::async(std::launch::async, [&] {
        return cache.name(address7, desktopUser, clock.monotonicNow() + std::chrono::milliseconds(5));
    });
    EXPECT_TRUE(clock.awaitWaiter()) << "the lookup did not wait";  // the reader is held back until then
    EXPECT_EQ(cache.readQueuedAnswers(), 1u);
    EXPECT_EQ(lookup.get(), "host.test");
}

TEST(DnsAnswerCache, ALookupWaitsOnlyForAnswersListingItsAddressAndNoLongerThanItsDeadline) {
    const Bytes address8{10, 0, 0, 8};
    const Bytes query = dnsMessage("host.test", {}, 0x0100);
    // A CNAME chain's end is listed too, though only reading the answer shows where the chain goes.
    const Bytes answer = dnsMessage("host.test", {{"host.test", 5, 60, dnsNameBytes("cdn.test")},
                                                  {"cdn.test", 28, 60, address6},
                                                  {"elsewhere.test", 1, 60, address8}});
    ManualClock clock;
    DnsAnswerCache cache(cacheOptions(clock));
    ASSERT_EQ(cache.noteQuery(packetToPort53(17, query), desktopUser), 1u);
    ASSERT_EQ(cache.queueAnswers(packetFromPort53(17, answer)), 1u);
    const MonotonicTime start = clock.monotonicNow();
    const auto bound = std::chrono::milliseconds(5);

    EXPECT_EQ(cache.name(address7, desktopUser, start + bound), std::nullopt);
    EXPECT_EQ(clock.monotonicNow(), start) << "waited for an answer that does not list the address";
    EXPECT_EQ(cache.name(address8, desktopUser, start + bound), std::nullopt);
    EXPECT_EQ(clock.monotonicNow(), start + bound) << "an address the answer lists waits up to the deadline only";
    EXPECT_EQ(cache.name(address6, desktopUser, start + bound), std::nullopt);
    EXPECT_EQ(clock.monotonicNow(), start + bound);

    EXPECT_EQ(cache.readQueuedAnswers(), 1u);
    const MonotonicTime read = clock.monotonicNow();
    EXPECT_EQ(cache.name(address6, desktopUser, read + bound), "host.test");
    EXPECT_EQ(cache.name(address8, desktopUser, read + bound), std::nullopt) << "listed, but not on the chain";
    EXPECT_EQ(clock.monotonicNow(), read) << "a read answer is waited for no more";
}

// A resolver falls back to TCP for an answer too large for a datagram; the server may cut its
// stream anywhere.
TEST(DnsAnswerCache, AnAnswerOverTcpIsLearnedHoweverItsSegmentsCutTheStream) {
    const Bytes address8{10, 0, 0, 8};
    const Bytes queries = [] {
        Bytes both = framedDnsMessage(dnsMessage("one.test", {}, 0x0100));
        const Bytes second = framedDnsMessage(withDnsId(dnsMessage("two.test", {}, 0x0100), 0x5678));
        both.insert(both.end(), second.begin(), second.end());
        return both;
    }();
    const Bytes first = framedDnsMessage(dnsMessage("one.test", {{"one.test", 1, 60, address7}}));
    const Bytes second = framedDnsMessage(withDnsId(dnsMessage("two.test", {{"two.test", 1, 60, address8}}), 0x5678));
    Bytes answers = first;
    answers.insert(answers.end(), second.begin(), second.end());

    // Where each segment of the answers' stream ends.
    std::vector<std::size_t> everyByte(answers.size());
    for (std::size_t i = 0; i < everyByte.size(); ++i) everyByte[i] = i + 1;
    const std::vector<std::pair<const char*, std::vector<std::size_t>>> cases = {
        {"each answer in a segment of its own", {first.size(), answers.size()}},
        {"two answers in one segment", {answers.size()}},
        {"each length apart from its message", {2, first.size(), first.size() + 2, answers.size()}},
        {"split at every byte", everyByte},
    };
    for (const auto& [label, ends] : cases) {
        SCOPED_TRACE(label);
        DnsAnswerCache cache(cacheOptions());
        constexpr std::uint32_t clientStart = 1000;
        constexpr std::uint32_t serverStart = 0xfffffff0;  // its sequence numbers wrap on the way
        ASSERT_TRUE(cache.follow(packetToPort53(6, {}, {clientStart, 0x02}), desktopUser));
        ASSERT_EQ(learnFromPacket(cache, packetFromPort53(6, {}, {serverStart, 0x12, clientStart + 1})), 0u);
        ASSERT_EQ(cache.noteQuery(packetToPort53(6, queries, {clientStart + 1, 0x18, serverStart + 1}), desktopUser),
                  2u);
        std::size_t named = 0;
        std::size_t start = 0;
        for (const std::size_t end : ends) {
            const Bytes segment(answers.begin() + static_cast<std::ptrdiff_t>(start),
                                answers.begin() + static_cast<std::ptrdiff_t>(end));
            named += learnFromPacket(cache,
                                     packetFromPort53(6, segment,
                                                      {serverStart + 1 + static_cast<std::uint32_t>(start), 0x18,
                                                       clientStart + 1 + static_cast<std::uint32_t>(queries.size())}));
            start = end;
        }
        EXPECT_EQ(named, 2u);
        EXPECT_EQ(cache.name(address7, desktopUser), "one.test");
        EXPECT_EQ(cache.name(address8, desktopUser), "two.test");
    }
}

// With TCP Fast Open the query rides in the SYN, and the server's SYN-ACK acknowledges it.
TEST(DnsAnswerCache, AQueryInTheOpeningSynIsNotedAndItsAnswerLearned) {
    DnsAnswerCache cache(cacheOptions());
    const Bytes query = framedDnsMessage(dnsMessage("fast.test", {}, 0x0100));
    const Bytes answer = framedDnsMessage(dnsMessage("fast.test", {{"fast.test", 1, 60, address7}}));
    constexpr std::uint32_t clientStart = 1000;
    constexpr std::uint32_t serverStart = 5000;
    const std::uint32_t afterQuery = clientStart + 1 + static_cast<std::uint32_t>(query.size());
    ASSERT_TRUE(cache.follow(packetToPort53(6, query, {clientStart, 0x02}), desktopUser));
    ASSERT_EQ(learnFromPacket(cache, packetFromPort53(6, {}, {serverStart, 0x12, afterQuery})), 0u);
    EXPECT_EQ(learnFromPacket(cache, packetFromPort53(6, answer, {serverStart + 1, 0x18, afterQuery})), 1u);
    EXPECT_EQ(cache.name(address7, desktopUser), "fast.test");
}

// Only queries to the nameservers the system is configured with now count: a server of anyone's
// own would otherwise answer for any name.
TEST(DnsAnswerCache, QueriesCountOnlyToAConfiguredNameserver) {
    auto configured = std::make_shared<const ConfiguredNameservers::Addresses>();
    DnsAnswerCache::Options options = cacheOptions();
    options.nameservers = [&configured] { return configured; };
    DnsAnswerCache cache(options);
    const Bytes query = dnsMessage("bank.example", {}, 0x0100);
    const Bytes answer = dnsMessage("bank.example", {{"bank.example", 1, 60, address7}});
    EXPECT_EQ(cache.noteQuery(packetToPort53(17, query), desktopUser), 0u);
    EXPECT_FALSE(cache.follow(packetToPort53(6, {}, {1000, 0x02}), desktopUser));
    EXPECT_EQ(learnFromPacket(cache, packetFromPort53(17, answer)), 0u);

    configured =
        std::make_shared<const ConfiguredNameservers::Addresses>(ConfiguredNameservers::Addresses{{{10, 0, 0, 53}}});
    EXPECT_EQ(cache.noteQuery(ipv4Packet(17, 1, 40000, 54, 53, query), desktopUser), 0u) << "another server";
    EXPECT_EQ(learnFromPacket(cache, ipv4Packet(17, 54, 53, 1, 40000, answer)), 0u);
    EXPECT_EQ(cache.noteQuery(packetToPort53(17, query), desktopUser), 1u);
    EXPECT_EQ(learnFromPacket(cache, packetFromPort53(17, answer)), 1u);
}

// The built-in rules let every program reach a nameserver by its address: an answer that lists it,
// under any name, must not take that away.
TEST(DnsAnswerCache, AConfiguredNameserversAddressTakesNoName) {
    DnsAnswerCache cache(cacheOptions());
    const Bytes nameserver{10, 0, 0, 53};
    learn(cache, dnsMessage("ns.example", {{"ns.example", 1, 60, nameserver}, {"ns.example", 1, 60, address7}}));
    EXPECT_EQ(cache.name(nameserver, desktopUser), std::nullopt);
    EXPECT_EQ(cache.name(nameserver, std::nullopt), std::nullopt);
    EXPECT_EQ(cache.name(address7, desktopUser), "ns.example");
}

// A name is learned as it reads, escapes and all, but not one whose last label is a number, nor one
// that reads as an IPv6 address: it reads as an address, and the rule for that address would match it.
TEST(DnsAnswerCache, TheNameAskedIsLearnedAsItReadsUnlessItReadsAsAnAddress) {
    const auto wire = [](std::initializer_list<std::string> labels) {
        Bytes name;
        for (const std::string& label : labels) {
            name.push_back(static_cast<std::uint8_t>(label.size()));
            name.insert(name.end(), label.begin(), label.end());
        }
        name.push_back(0);
        return name;
    };
    const std::vector<std::pair<Bytes, std::optional<std::string>>> cases = {
        {wire({"10", "231", "0", "2"}), std::nullopt},
        {wire({"010", "000", "000", "053"}), std::nullopt},
        {wire({"host", "2"}), std::nullopt},
        {wire({"2", "host"}), "2.host"},
        {wire({"host", "2a"}), "host.2a"},
        {wire({"host", "a.5"}), "host.a\\.5"},
        {wire({"host", "5\\"}), "host.5\\\\"},
        {wire({"host", "a."}), "host.a\\."},
        {wire({"host",
               "\x7f"
               "5"}),
         "host.\\1275"},
        {wire({"2001:db8:1::5"}), std::nullopt},
        {wire({"2001:db8:1::5."}), std::nullopt},
        {wire({"fe80::1%eth0"}), std::nullopt},
        {wire({"::"}), std::nullopt},
        {wire({"2001:db8:1::5", "host"}), "2001:db8:1::5.host"},
        {wire({"2001:db8:1::5%"}), std::nullopt},
        {wire({"a:b"}), "a:b"},
    };
    for (const auto& [name, learned] : cases) {
        DnsAnswerCache cache(cacheOptions());
        const Bytes bytes = answerAsking(name, address7);
        const auto message = readDnsMessage(bytes);
        ASSERT_TRUE(message);
        SCOPED_TRACE(message->questionName.text);
        const auto answer = DnsAnswerCache::read(*message);
        EXPECT_EQ(answer ? std::optional(answer->name) : std::nullopt, learned);
    }
}

// A flow takes what its own user looked up, then what root and the system resolver did, the newest
// first: another user's answers never rename an address for it.
TEST(DnsAnswerCache, AFlowTakesItsOwnUsersNamesThenThoseOfTheSharedUsers) {
    constexpr DnsAnswerCache::User resolver = 990;
    constexpr DnsAnswerCache::User other = 65534;
    DnsAnswerCache::Options options = cacheOptions();
    options.sharedUsers = {0, resolver};
    DnsAnswerCache cache(options);
    unsigned id = 0;
    const auto lookUp = [&](DnsAnswerCache::User user, const std::string& name) {
        ++id;
        EXPECT_EQ(cache.noteQuery(packetToPort53(17, withDnsId(dnsMessage(name, {}, 0x0100), id)), user), 1u);
        return learnFromPacket(cache, packetFromPort53(17, withDnsId(dnsMessage(name, {{name, 1, 60, address7}}), id)));
    };
    ASSERT_EQ(lookUp(desktopUser, "bank.example"), 1u);
    ASSERT_EQ(lookUp(other, "x.attacker.test"), 1u);
    EXPECT_EQ(cache.name(address7, desktopUser), "bank.example");
    EXPECT_EQ(cache.name(address7, other), "x.attacker.test");
    EXPECT_EQ(cache.name(address7, 2000), std::nullopt);
    EXPECT_EQ(cache.name(address7, std::nullopt), std::nullopt);

    ASSERT_EQ(lookUp(0, "root.example"), 1u);
    EXPECT_EQ(cache.name(address7, 2000), "root.example");
    EXPECT_EQ(cache.name(address7, std::nullopt), "root.example");
    ASSERT_EQ(lookUp(resolver, "cached.example"), 1u);
    EXPECT_EQ(cache.name(address7, 2000), "cached.example") << "the newest of the shared names";
    EXPECT_EQ(cache.name(address7, 0), "root.example") << "root's own first";
    EXPECT_EQ(cache.name(address7, desktopUser), "bank.example");
}

// The packet between 127.0.0.1 and the stub resolver on 127.0.0.53 instead of 10.0.0.1 and 10.0.0.53.
Bytes onLoopback(Bytes packet) {
    packet[12] = packet[16] = 127;
    return packet;
}

// A query from port `port` to the stub resolver, asking `name` (type A, else AAAA), with the port as its id.
Bytes stubQueryPacket(const std::string& name, unsigned port, bool typeA = true) {
    Bytes query = withDnsId(dnsMessage(name, {}, 0x0100), port);
    if (!typeA) query[query.size() - 3] = 28;
    return onLoopback(ipv4Packet(17, 1, port, 53, 53, query));
}

// The network's nameserver and the system resolver's stub on loopback configured, and what root and
// `resolver` learn shared.
DnsAnswerCache::Options withTheResolversStub(DnsAnswerCache::User resolver) {
    DnsAnswerCache::Options options = cacheOptions();
    options.nameservers = [] {
        static const auto configured = std::make_shared<const ConfiguredNameservers::Addresses>(
            ConfiguredNameservers::Addresses{{{10, 0, 0, 53}, {127, 0, 0, 53}}});
        return configured;
    };
    options.sharedUsers = {0, resolver};
    return options;
}

// The system resolver asks its nameserver for whoever asked its stub: an answer whose question (its
// name without regard to case) a user's query to the stub still waits for teaches that user alone,
// under its own share, while what the resolver asks of its own accord, over its API, stays shared.
TEST(DnsAnswerCache, AnAnswerTheResolverGotForUsersStubQueriesTeachesThoseUsersAlone) {
    constexpr DnsAnswerCache::User resolver = 990;
    constexpr DnsAnswerCache::User other = 65534;
    constexpr DnsAnswerCache::User third = 2000;
    const std::string name = "www.example.test";
    struct Case {
        const char* what;
        std::vector<std::pair<DnsAnswerCache::User, Bytes>> waiting;  // noted before the resolver's answer
        bool stubAnsweredFirst;                                       // the first waiting query, on port 41000
        std::vector<DnsAnswerCache::User> taught;
    };
    const std::vector<Case> cases = {
        {"no stub query waits", {}, false, {0, other, third}},
        {"the same question in other case", {{other, stubQueryPacket("WWW.Example.Test", 41000)}}, false, {other}},
        {"two users",
         {{other, stubQueryPacket(name, 41000)}, {third, stubQueryPacket(name, 41001)}},
         false,
         {other, third}},
        {"another type", {{other, stubQueryPacket(name, 41000, false)}}, false, {0, other, third}},
        {"another name", {{other, stubQueryPacket("example.test", 41000)}}, false, {0, other, third}},
        {"to the network's nameserver",
         {{other, ipv4Packet(17, 1, 41000, 53, 53, withDnsId(dnsMessage(name, {}, 0x0100), 7))}},
         false,
         {0, other, third}},
        {"answered by the stub already", {{other, stubQueryPacket(name, 41000)}}, true, {0, other, third}},
    };
    for (const Case& tried : cases) {
        SCOPED_TRACE(tried.what);
        DnsAnswerCache cache(withTheResolversStub(resolver));
        for (const auto& [user, packet] : tried.waiting) ASSERT_EQ(cache.noteQuery(packet, user), 1u);
        if (tried.stubAnsweredFirst) {
            const Bytes answer = withDnsId(dnsMessage(name, {{name, 1, 60, {10, 0, 0, 8}}}), 41000);
            ASSERT_EQ(learnFromPacket(cache, onLoopback(ipv4Packet(17, 53, 53, 1, 41000, answer))), 1u);
            ASSERT_EQ(cache.name(Bytes{10, 0, 0, 8}, tried.waiting.front().first), name);
        }
        ASSERT_EQ(
            cache.noteQuery(packetToPort53(17, withDnsId(dnsMessage("www.EXAMPLE.test", {}, 0x0100), 9)), resolver),
            1u);
        learnFromPacket(cache,
                        packetFromPort53(17, withDnsId(dnsMessage("www.EXAMPLE.test", {{name, 1, 60, address7}}), 9)));
        for (const DnsAnswerCache::User user : {DnsAnswerCache::User{0}, other, third}) {
            const bool taught = std::find(tried.taught.begin(), tried.taught.end(), user) != tried.taught.end();
            EXPECT_EQ(cache.name(address7, user), taught ? std::optional(name) : std::nullopt) << "user " << user;
        }
    }
}

TEST(DnsAnswerCache, KeepsANameBetweenTenSecondsAndADayWhateverItsTtl) {
    const std::vector<std::pair<std::uint32_t, std::chrono::seconds>> cases = {
        {0, std::chrono::seconds(10)},           {5, std::chrono::seconds(10)},
        {30, std::chrono::seconds(30)},          {86400, std::chrono::seconds(86400)},
        {604800, std::chrono::seconds(86400)},   {0x7fffffffu, std::chrono::seconds(86400)},
        {0x80000000u, std::chrono::seconds(10)}, {0xffffffffu, std::chrono::seconds(10)},
    };
    for (const auto& [ttl, kept] : cases) {
        SCOPED_TRACE(ttl);
        ManualClock clock;
        DnsAnswerCache cache(cacheOptions(clock));
        learn(cache, dnsMessage("host.test", {{"host.test", 1, ttl, address7}}));
        clock.advance(kept);
        EXPECT_EQ(cache.name(address7, desktopUser), "host.test");
        clock.advance(std::chrono::seconds(1));
        EXPECT_EQ(cache.name(address7, desktopUser), std::nullopt);
    }
}

// An answer refused for want of room teaches nothing, and must not take its query with it.
TEST(DnsAnswerCache, AnAnswerTheQueueHasNoRoomForLeavesItsQueryUnused) {
    DnsAnswerCache cache(cacheOptions());
    const Bytes answer = withDnsId(dnsMessage("host.test", {{"host.test", 1, 60, address7}}), 0xbeef);
    // Large answers fill the queue, then answers as large as the one that counts fill what is left.
    const Bytes large =
        dnsMessage("host.test", {{"host.test", 16, 60, Bytes(60000, 'x')}, {"host.test", 28, 60, address6}});
    const Bytes small = dnsMessage("host.test", {{"host.test", 1, 60, {10, 0, 0, 9}}});
    ASSERT_EQ(small.size(), answer.size());
    unsigned id = 0;
    for (const Bytes* filler : {&large, &small}) {
        for (bool queued = true; queued; ++id) {
            ASSERT_EQ(
                cache.noteQuery(packetToPort53(17, withDnsId(dnsMessage("host.test", {}, 0x0100), id)), desktopUser),
                1u);
            queued = cache.queueAnswers(packetFromPort53(17, withDnsId(*filler, id))) == 1;
        }
    }

    const Bytes query = withDnsId(dnsMessage("host.test", {}, 0x0100), 0xbeef);
    ASSERT_EQ(cache.noteQuery(packetToPort53(17, query), desktopUser), 1u);
    const std::size_t pending = cache.pendingQueries();
    EXPECT_EQ(cache.queueAnswers(packetFromPort53(17, answer)), 0u);
    EXPECT_EQ(cache.pendingQueries(), pending);
    cache.readQueuedAnswers();
    EXPECT_EQ(learnFromPacket(cache, packetFromPort53(17, answer)), 1u);
    EXPECT_EQ(cache.name(address7, desktopUser), "host.test");
}

// One user's answers take at most a quarter of the queue: an answer to another user's query still
// finds room, and the share is the user's again once its answers are read.
TEST(DnsAnswerCache, OneUsersAnswersTakeAtMostAShareOfTheQueue) {
    constexpr DnsAnswerCache::User other = 65534;
    DnsAnswerCache cache(cacheOptions());
    const Bytes large =
        dnsMessage("host.test", {{"host.test", 16, 60, Bytes(60000, 'x')}, {"host.test", 28, 60, address6}});
    const auto askAndAnswer = [&](DnsAnswerCache::User user, unsigned id) {
        EXPECT_EQ(cache.noteQuery(packetToPort53(17, withDnsId(dnsMessage("host.test", {}, 0x0100), id)), user), 1u);
        return cache.queueAnswers(packetFromPort53(17, withDnsId(large, id)));
    };
    std::size_t queued = 0;
    for (unsigned id = 0; askAndAnswer(other, id) == 1; ++id) queued += large.size();
    EXPECT_LE(queued, DnsAnswerCache::maxQueuedBytes / DnsAnswerCache::userShareDivisor);
    EXPECT_GT(queued + large.size(), DnsAnswerCache::maxQueuedBytes / DnsAnswerCache::userShareDivisor);
    EXPECT_EQ(askAndAnswer(desktopUser, 0xbeef), 1u) << "another user's answer still enters";
    EXPECT_EQ(cache.readQueuedAnswers(), queued / large.size() + 1);
    EXPECT_EQ(askAndAnswer(other, 0xcafe), 1u);
}

// What the resolver fetches for a user's stub queries takes that user's room in the answer queue:
// those lookups cannot crowd out the answers to lookups made over the resolver's API.
TEST(DnsAnswerCache, TheResolversAnswersForAUsersStubQueriesTakeThatUsersShareOfTheQueue) {
    constexpr DnsAnswerCache::User resolver = 990;
    constexpr DnsAnswerCache::User other = 65534;
    DnsAnswerCache cache(withTheResolversStub(resolver));
    ASSERT_EQ(cache.noteQuery(stubQueryPacket("host.test", 41000), other), 1u);
    const auto large = [](const std::string& name) {
        return dnsMessage(name, {{name, 16, 60, Bytes(60000, 'x')}, {name, 1, 60, address7}});
    };
    const auto resolverFetches = [&](const Bytes& question, const Bytes& answer, unsigned id) {
        EXPECT_EQ(cache.noteQuery(packetToPort53(17, withDnsId(question, id)), resolver), 1u);
        return cache.queueAnswers(packetFromPort53(17, withDnsId(answer, id)));
    };
    std::size_t queued = 0;
    for (unsigned id = 0; resolverFetches(dnsMessage("host.test", {}, 0x0100), large("host.test"), id) == 1; ++id) {
        queued += large("host.test").size();
    }
    EXPECT_LE(queued, DnsAnswerCache::maxQueuedBytes / DnsAnswerCache::userShareDivisor);
    EXPECT_EQ(resolverFetches(dnsMessage("api.test", {}, 0x0100), large("api.test"), 0xbeef), 1u)
        << "an answer to a lookup over the resolver's API still enters";
}

// A UDP datagram over IPv6 from `from` to `to`.
Bytes linkLocalUdp(const Bytes& from, unsigned fromPort, const Bytes& to, unsigned toPort, const Bytes& payload) {
    Bytes packet = {0x60, 0, 0, 0};
    putDns16(packet, static_cast<unsigned>(8 + payload.size()));
    packet.insert(packet.end(), {17, 64});
    packet.insert(packet.end(), from.begin(), from.end());
    packet.insert(packet.end(), to.begin(), to.end());
    for (const unsigned field : {fromPort, toPort, static_cast<unsigned>(8 + payload.size()), 0u})
        putDns16(packet, field);
    packet.insert(packet.end(), payload.begin(), payload.end());
    return packet;
}

// A link-local nameserver written with its interface is that nameserver there only: the same address
// on another link is another host, whose answers teach nothing.
TEST(DnsAnswerCache, AScopedNameserverIsAskedAndAnswersOnlyOnItsInterface) {
    const Bytes nameserver{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x53};
    const Bytes client{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01};
    DnsAnswerCache::Options options = cacheOptions();
    options.nameservers = [&] {
        ConfiguredNameservers::Addresses addresses;
        addresses.scoped.push_back({std::string(nameserver.begin(), nameserver.end()), 3});
        return std::make_shared<const ConfiguredNameservers::Addresses>(std::move(addresses));
    };
    const Bytes query = linkLocalUdp(client, 40000, nameserver, 53, dnsMessage("host.test", {}, 0x0100));
    const Bytes answer =
        linkLocalUdp(nameserver, 53, client, 40000, dnsMessage("host.test", {{"host.test", 1, 60, address7}}));
    struct Case {
        unsigned queryInterface;
        unsigned answerInterface;
        std::size_t learned;
    };
    for (const auto& [queryInterface, answerInterface, learned] :
         {Case{3, 3, 1}, Case{2, 2, 0}, Case{3, 2, 0}, Case{2, 3, 0}, Case{0, 0, 0}}) {
        SCOPED_TRACE(std::to_string(queryInterface) + " " + std::to_string(answerInterface));
        DnsAnswerCache cache(options);
        EXPECT_EQ(cache.noteQuery(query, desktopUser, queryInterface), queryInterface == 3 ? 1u : 0u);
        cache.queueAnswers(answer, answerInterface);
        EXPECT_EQ(cache.readQueuedAnswers(), learned);
    }
}

TEST(PacketHeaders, WritesEveryIPv4OctetWithoutLeadingZeros) {
    using Address = std::array<std::uint8_t, 4>;
    for (const auto& [address, text] :
         {std::pair{Address{0, 0, 0, 0}, "0.0.0.0"}, std::pair{Address{9, 10, 99, 100}, "9.10.99.100"},
          std::pair{Address{255, 205, 109, 1}, "255.205.109.1"}}) {
        EXPECT_EQ(addressText(address), text);
    }
    EXPECT_EQ(addressText(std::array<std::uint8_t, 3>{1, 2, 3}), "");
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
    ipv6.insert(ipv6.end(), {6, 0, 1, 4, 0, 0, 0, 0});
    putDns16(ipv6, 50000);
    putDns16(ipv6, 443);
    ipv6.insert(ipv6.end(), {0, 0, 0, 1, 0, 0, 0, 0, 0x50, 0x02, 0xff, 0xff, 0, 0, 0, 0});
    const auto v6 = parsePacketHeaders(ipv6);
    ASSERT_TRUE(v6);
    EXPECT_EQ(addressText(v6->sourceAddress()), "::1");
    EXPECT_EQ(addressText(v6->destinationAddress()), "2001:db8::42");
    EXPECT_EQ(v6->protocol, 6);
    EXPECT_EQ(v6->destinationPort, 443);

    // A TCP segment's timestamp option, after two NOPs.
    const auto stamped = parsePacketHeaders(packetFromPort53(6, {}, {1, 0x10, 1, 0x01020304u}));
    ASSERT_TRUE(stamped);
    EXPECT_EQ(stamped->tcpTimestamp, 0x01020304u);
    EXPECT_EQ(parsePacketHeaders(packetFromPort53(6, {}))->tcpTimestamp, std::nullopt);

    Bytes laterFragment = udp;
    laterFragment[7] = 8;
    Bytes badHeaderLength = udp;
    badHeaderLength[0] = 0x4f;
    Bytes tcpOffsetBeyondEnd = packetFromPort53(6, {});
    tcpOffsetBeyondEnd[32] = 0xf0;
    for (const Bytes& packet : {Bytes{}, Bytes(udp.begin(), udp.begin() + 24), laterFragment, badHeaderLength,
                                tcpOffsetBeyondEnd, Bytes(ipv6.begin(), ipv6.begin() + 44)}) {
        EXPECT_FALSE(parsePacketHeaders(packet));
    }
}

}  // namespace
}  // namespace corvagate::platform

#include "platform/netfilter/DnsLogTaker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/netfilter/DnsAnswerCache.hpp"
#include "testing/DnsTestPackets.hpp"
#include "testing/ManualClock.hpp"

namespace corvagate::platform {
namespace {

// A flood of logged queries: while the log is not empty, every new flow would read it up to its
// bound, though nothing in it lists the flow's address. On a manual clock the bound never comes.
TEST(DnsLogTaker, UnderAFloodAFlowToAnAddressNoAnswerListsDoesNotWait) {
    ManualClock clock;
    DnsAnswerCache::Options options;
    options.clock = &clock;
    options.nameservers = [] {
        return std::make_shared<const ConfiguredNameservers::Addresses>(
            ConfiguredNameservers::Addresses{{{10, 0, 0, 53}}});
    };
    DnsAnswerCache cache(options);
    const DnsBytes query = dnsMessage("host.test", {}, 0x0100);
    std::size_t logged = 0;
    bool empty = false;
    DnsLogTaker taker([&]() -> std::optional<std::size_t> {
        if (empty || logged == 1'000'000) return std::nullopt;
        ++logged;
        cache.noteQuery(packetToPort53(17, withDnsId(query, static_cast<unsigned>(logged & 0xffff))), 1000);
        return 0;
    });
    const DnsBytes unlisted{10, 0, 0, 8};
    const MonotonicTime start = clock.monotonicNow();
    const auto flow = [&] {
        const MonotonicTime deadline = clock.monotonicNow() + std::chrono::milliseconds(5);
        EXPECT_EQ(taker.takeForFlow(clock, deadline), 0u);
        return cache.name(unlisted, 1000, deadline);
    };

    EXPECT_EQ(flow(), std::nullopt);
    EXPECT_LE(logged, DnsLogTaker::floodedAfter) << "the first flow read the flood";
    EXPECT_TRUE(taker.flooded());
    const std::size_t before = logged;
    EXPECT_EQ(flow(), std::nullopt);
    EXPECT_EQ(logged, before) << "a flow read the log while it was flooded";
    EXPECT_EQ(clock.monotonicNow(), start);

    // The log thread reads on; once it finds the log empty, flows take again.
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(taker.takeOne());
    EXPECT_TRUE(taker.flooded());
    empty = true;
    EXPECT_FALSE(taker.takeOne());
    EXPECT_FALSE(taker.flooded());
    empty = false;
    (void)flow();
    EXPECT_GT(logged, before + 10);
}

}  // namespace
}  // namespace corvagate::platform

/*
 * Checks how resolver configuration text becomes a set of nameserver addresses, first through the
 * parser nameserversOf alone, then through ConfiguredNameservers reading real files in a temporary
 * directory. Expected addresses pass through nameserverBytes to get the byte form that contains
 * takes. The file-following test drives a ManualClock, so an edit counts only once the clock has
 * moved on, and each of its steps builds on the files left by the step before.
 */
#include "platform/network/ConfiguredNameservers.hpp"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "testing/ManualClock.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate::platform {
namespace {

TEST(ConfiguredNameservers, TakesTheAddressOfEachNameserverLineInOrderUpToTheLimit) {
    const std::string text =
        "# written by the network manager\n"
        "search example.test\n"
        "nameserver 192.0.2.53 # the router\n"
        "  nameserver\t2001:DB8::0:53\n"
        "nameserver not-an-address\n"
        "; nameserver 192.0.2.99\n"
        "nameserver 198.51.100.1\n"
        "nameserver 198.51.100.2\n";
    EXPECT_EQ(nameserversOf(text, 3), (std::vector<std::string>{"192.0.2.53", "2001:db8::53", "198.51.100.1"}))
        << "the resolver reads three, in order";
    // Six lines mention a nameserver; the malformed one and the one behind a semicolon are skipped
    // without using up the limit, which leaves 4.
    EXPECT_EQ(nameserversOf(text, 8).size(), 4u);
}

// The bytes of a dotted-decimal or IPv6 address.
std::vector<std::uint8_t> nameserverBytes(const char* text) {
    // Starts at IPv6 length and shrinks to 4 only when the text parses as IPv4. The second parse
    // is not checked, so callers pass valid addresses without a scope.
    std::vector<std::uint8_t> bytes(16);
    if (::inet_pton(AF_INET, text, bytes.data()) == 1)
        bytes.resize(4);
    else
        ::inet_pton(AF_INET6, text, bytes.data());
    return bytes;
}

void writeText(const std::filesystem::path& path, const std::string& text) {
    // Replaced whole, as a network manager replaces it: a new inode.
    const auto temporary = path.parent_path() / ".new";
    // The stream is a temporary destroyed at the end of this statement, so the text is flushed and
    // the file closed before the rename.
    std::ofstream(temporary, std::ios::trunc) << text;
    std::filesystem::rename(temporary, path);
}

// Both files count, through a symbolic link too, and a change to either counts from the first look
// after the recheck interval.
TEST(ConfiguredNameservers, FollowsBothFilesAsTheyChange) {
    TemporaryDirectory directory;
    const auto stub = directory.path() / "stub-resolv.conf";
    const auto link = directory.path() / "resolv.conf";
    const auto upstream = directory.path() / "upstream.conf";
    writeText(stub, "nameserver 127.0.0.53\n");
    std::filesystem::create_symlink(stub, link);
    ManualClock clock;
    ConfiguredNameservers nameservers({{link, upstream}, &clock, std::chrono::milliseconds(100)});

    const auto first = nameservers.current();
    EXPECT_TRUE(first->contains(nameserverBytes("127.0.0.53")));
    EXPECT_EQ(first->bytes.size(), 1u) << "a missing file names none";

    writeText(upstream, "nameserver 192.0.2.1\nnameserver fd00::1\nnameserver 127.0.0.53\n");
    EXPECT_EQ(nameservers.current(), first) << "looked at again before the interval";
    clock.advance(std::chrono::milliseconds(100));
    const auto second = nameservers.current();
    for (const char* address : {"127.0.0.53", "192.0.2.1", "fd00::1"}) {
        EXPECT_TRUE(second->contains(nameserverBytes(address))) << address;
    }
    EXPECT_EQ(second->bytes.size(), 3u) << "each address once";
    EXPECT_FALSE(second->contains(nameserverBytes("192.0.2.2")));

    clock.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(nameservers.current(), second) << "read again though unchanged";
    // This replaces the target of the symbolic link and leaves the link itself untouched, so the
    // change shows only when the link is followed.
    writeText(stub, "nameserver 10.0.0.1\n");
    clock.advance(std::chrono::milliseconds(100));
    EXPECT_TRUE(nameservers.current()->contains(nameserverBytes("10.0.0.1")));
    // The text after the filler is 21 bytes long, so the file is sizeCap - 20 + 21 bytes: one over
    // the cap.
    writeText(stub, std::string(ConfiguredNameservers::sizeCap - 20, '#') + "\nnameserver 10.0.0.1\n");
    clock.advance(std::chrono::milliseconds(100));
    EXPECT_FALSE(nameservers.current()->contains(nameserverBytes("10.0.0.1"))) << "a file over the cap names none";
    // The stub file now adds nothing, and the three addresses of the upstream file remain.
    EXPECT_EQ(nameservers.current()->bytes.size(), 3u);
}

// A link-local address is another host on each link: written with its interface, by name or
// number, it is the nameserver on that interface only. Indexes: 0 not known, 2 eth0, 3 wlan0.
TEST(ConfiguredNameservers, AScopedLinkLocalNameserverCountsOnItsInterfaceOnly) {
    struct Case {
        const char* nameserver;
        const char* address;
        std::vector<bool> onInterfaces;  // 0, 2, 3
    };
    // An unknown, empty or doubled scope makes a link-local line count nowhere. A scope on a
    // global IPv6 address is ignored, while one on an IPv4 address spoils the line.
    const std::vector<Case> cases = {
        {"fe80::1%wlan0", "fe80::1", {false, false, true}},
        {"FE80::0:1%2", "fe80::1", {false, true, false}},
        {"fe80::1", "fe80::1", {true, true, true}},
        {"fe80::1%nosuch", "fe80::1", {false, false, false}},
        {"fe80::1%", "fe80::1", {false, false, false}},
        {"fe80::1%wlan0%eth0", "fe80::1", {false, false, false}},
        {"2001:db8::53%wlan0", "2001:db8::53", {true, true, true}},
        {"192.0.2.1%wlan0", "192.0.2.1", {false, false, false}},
    };
    TemporaryDirectory directory;
    const auto file = directory.path() / "resolv.conf";
    for (const auto& [nameserver, address, onInterfaces] : cases) {
        SCOPED_TRACE(nameserver);
        writeText(file, std::string("nameserver ") + nameserver + "\n");
        ConfiguredNameservers::Options options{{file}};
        // Replaces the lookup of interface names, so the result does not depend on the machine's
        // interfaces. An unknown name gives 0, yet "%nosuch" must not match a query for interface
        // 0.
        options.interfaceIndex = [](const std::string& name) -> unsigned {
            return name == "eth0" ? 2 : name == "wlan0" ? 3 : 0;
        };
        const auto read = ConfiguredNameservers(options).current();
        const std::vector<bool> found = {read->contains(nameserverBytes(address), 0),
                                         read->contains(nameserverBytes(address), 2),
                                         read->contains(nameserverBytes(address), 3)};
        EXPECT_EQ(found, onInterfaces);
        const bool anywhere = std::find(onInterfaces.begin(), onInterfaces.end(), true) != onInterfaces.end();
        EXPECT_EQ(read->contains(nameserverBytes(address)), anywhere) << "on any interface";
    }
    // In text form the link-local address keeps its scope and the global one loses it; the empty
    // scope drops the third line.
    EXPECT_EQ(nameserversOf("nameserver FE80::0:1%wlan0\nnameserver 2001:db8::53%eth0\nnameserver fe80::2%\n", 3),
              (std::vector<std::string>{"fe80::1%wlan0", "2001:db8::53"}));
}

}  // namespace
}  // namespace corvagate::platform

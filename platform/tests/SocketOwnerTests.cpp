/*
 * Checks how the uid behind a TCP socket is found in tables laid out like /proc/net/tcp and tcp6.
 * The parser is tested on text alone, the lookup rules on tables written to a temporary directory,
 * and the shared instance on real loopback sockets of this process. Lookups come in two kinds: the
 * owner of a listener at an address, and the owner of a connection given its local and remote
 * ends. No answer is an empty optional, which differs from uid 0.
 */
#include "platform/SocketOwner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "platform/TemporaryDirectory.hpp"

namespace corvagate::platform {
namespace {

constexpr Ipv4SocketAddress loopback(std::uint16_t port) { return {{127, 0, 0, 1}, port}; }

// A socket bound to 127.0.0.1 on an ephemeral port, closed with the object.
class LocalSocket {
public:
    // sin_port stays 0, which lets the kernel pick a free port, so tests running side by side do
    // not collide.
    LocalSocket() : descriptor_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (descriptor_ < 0 || ::bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            throw std::runtime_error("cannot bind a loopback socket");
        }
    }
    ~LocalSocket() { ::close(descriptor_); }
    LocalSocket(const LocalSocket&) = delete;
    LocalSocket& operator=(const LocalSocket&) = delete;

    int descriptor() const { return descriptor_; }
    // Asks the kernel, because the port is known only after bind has chosen it.
    Ipv4SocketAddress address() const {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        ::getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length);
        return Ipv4SocketAddress::fromSockaddr(address);
    }

private:
    int descriptor_;
};

TEST(SocketOwner, ParsesBothKernelTables) {
    const std::string text =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:6CBF 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 5172 1\n"
        "   1: 0100007F:A2C4 0100007F:6CBF 01 00000000:00000000 00:00000000 00000000     0        0 5173 1\n"
        "   2: garbage\n"
        "   3: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000   501        0 99 1\n";
    const auto entries = parseTcpTable(text);
    ASSERT_EQ(entries.size(), 3u);

    EXPECT_EQ(entries[0].localAddress, (std::vector<std::uint8_t>{127, 0, 0, 1}));
    EXPECT_EQ(entries[0].localPort, 27839);
    EXPECT_EQ(entries[0].state, 0x0A);
    EXPECT_EQ(entries[0].owner, 1000u);

    EXPECT_EQ(entries[1].localPort, 0xA2C4);
    EXPECT_EQ(entries[1].remotePort, 27839);
    EXPECT_EQ(entries[1].state, 1);
    EXPECT_EQ(entries[1].owner, 0u);

    // An IPv6 address is printed as four such words, each turned round by itself: FFFF0000 gives
    // 00 00 FF FF and 0100007F gives 7F 00 00 01, together the IPv4-mapped form of 127.0.0.1.
    EXPECT_EQ(entries[2].localAddress,
              (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 127, 0, 0, 1}));
    EXPECT_EQ(entries[2].localPort, 8080);
    EXPECT_EQ(entries[2].owner, 501u);
}

class SocketOwnerTableTest : public ::testing::Test {
protected:
    // Declared before the owner, whose initializer takes its path; members are initialized in the
    // order of declaration.
    TemporaryDirectory directory{"socket-owner"};
    ProcNetSocketOwner owner{directory.path()};

    // Each call replaces both tables, so rows of an earlier step do not leak into the next. The
    // streams are temporaries and are flushed and closed at the end of their statements, before a
    // lookup reads the files.
    void writeTables(const std::string& tcp, const std::string& tcp6 = "") {
        const std::string header = "  sl  local_address rem_address   st ...\n";
        std::ofstream(directory.path() / "tcp") << header << tcp;
        std::ofstream(directory.path() / "tcp6") << header << tcp6;
    }
    // The row number is 0 in every row; what tells rows apart is the addresses, the state and the
    // uid.
    static std::string line(const std::string& local, const std::string& remote, const std::string& state,
                            uid_t owner) {
        return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000 " +
               std::to_string(owner) + " 0 1 1\n";
    }
};

// The wildcard row stands first in the table, so the expected 1000 shows that the exact address
// wins by rank and not by position. A wildcard alone still answers, and so does the mapped address
// in tcp6.
TEST_F(SocketOwnerTableTest, ListenerBoundToTheAddressWinsOverTheWildcard) {
    writeTables(line("00000000:6CBF", "00000000:0000", "0A", 2000) +  // 0.0.0.0:27839
                line("0100007F:6CBF", "00000000:0000", "0A", 1000));  // 127.0.0.1:27839
    EXPECT_EQ(owner.listenerOwner(loopback(27839)), 1000u);

    writeTables(line("00000000:6CBF", "00000000:0000", "0A", 2000));
    EXPECT_EQ(owner.listenerOwner(loopback(27839)), 2000u);

    // Only the IPv6 table listens, on the mapped address.
    writeTables("", line("0000000000000000FFFF00000100007F:6CBF", "00000000000000000000000000000000:0000", "0A", 501));
    EXPECT_EQ(owner.listenerOwner(loopback(27839)), 501u);
}

TEST_F(SocketOwnerTableTest, NoAnswerWhenNothingListensOrOwnersDisagree) {
    writeTables(line("0100007F:6CBF", "0100007F:A2C4", "01", 1000) +  // a connection, not a listener
                line("0100007F:6CC0", "00000000:0000", "0A", 1000));  // another port
    EXPECT_EQ(owner.listenerOwner(loopback(27839)), std::nullopt);

    // Both rows are wildcards for the same port, one per table, with owners 1000 and 2000. Neither
    // is the better match, so the lookup gives no owner instead of choosing one.
    writeTables(line("00000000:6CBF", "00000000:0000", "0A", 1000),
                line("00000000000000000000000000000000:6CBF", "00000000000000000000000000000000:0000", "0A", 2000));
    EXPECT_EQ(owner.listenerOwner(loopback(27839)), std::nullopt);
}

TEST_F(SocketOwnerTableTest, ConnectionsCountOnlyWhileEstablished) {
    writeTables(line("0100007F:A2C4", "0100007F:6CBF", "01", 1000) +
                line("0100007F:A2C5", "0100007F:6CBF", "06", 0));  // TIME_WAIT shows root
    EXPECT_EQ(owner.connectionOwner(loopback(0xA2C4), loopback(27839)), 1000u);
    EXPECT_EQ(owner.connectionOwner(loopback(0xA2C5), loopback(27839)), std::nullopt);
    // The first argument is the local end. With the ends swapped no row matches, because the table
    // holds only the client's side of the connection.
    EXPECT_EQ(owner.connectionOwner(loopback(27839), loopback(0xA2C4)), std::nullopt);
}

TEST(SocketOwner, FindsTheOwnerOfRealSockets) {
    LocalSocket listener;
    ASSERT_EQ(::listen(listener.descriptor(), 1), 0);
    const auto listening = listener.address();

    auto& owner = ProcNetSocketOwner::shared();
    EXPECT_EQ(owner.listenerOwner(listening), ::geteuid());

    LocalSocket client;
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(listening.port);
    target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // No accept is needed: the kernel completes the handshake for a listening socket by itself, so
    // the client's row is established as soon as connect returns.
    ASSERT_EQ(::connect(client.descriptor(), reinterpret_cast<sockaddr*>(&target), sizeof target), 0);
    EXPECT_EQ(owner.connectionOwner(client.address(), listening), ::geteuid());

    LocalSocket idle;  // bound, not listening
    EXPECT_EQ(owner.listenerOwner(idle.address()), std::nullopt);
}

}  // namespace
}  // namespace corvagate::platform

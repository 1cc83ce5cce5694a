/*
 * Finds which user owns a TCP socket by turning the kernel's socket tables into entries and
 * matching them against an IPv4 address and port. A lookup on ProcNetSocketOwner reads both tables
 * through entries(), which hands each text to parseTcpTable, then collects the owners of the
 * matching entries in a set and answers only if that set holds exactly one user. FakeSocketOwner
 * answers from maps instead, and one mutex guards those maps, the default owner and the lookup
 * count.
 */
#include "platform/SocketOwner.hpp"

#include <netinet/in.h>

#include <charconv>
#include <cstring>
#include <set>
#include <string>

#include "foundation/Hashing.hpp"

namespace corvagate::platform {

namespace {

constexpr int establishedState = 0x01;
constexpr int listeningState = 0x0A;

// The views point into the line, so they are valid only while its text lives. A run of blanks
// counts as one separator, which keeps column numbers stable however the kernel pads a line.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> result;
    std::size_t position = 0;
    while (position < line.size()) {
        while (position < line.size() && (line[position] == ' ' || line[position] == '\t')) ++position;
        const std::size_t start = position;
        while (position < line.size() && line[position] != ' ' && line[position] != '\t') ++position;
        if (position > start) result.push_back(line.substr(start, position - start));
    }
    return result;
}

template <class T>
bool parseNumber(std::string_view text, T& value, int base) {
    if (text.empty()) return false;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // The whole text must be digits: "1F9Z" in base 16 stops at the Z and fails. A number too
    // large for T fails through the error code, such as "1F900" for a 16-bit port.
    return error == std::errc{} && end == text.data() + text.size();
}

// "0100007F:1F90": the address as the kernel's native 32-bit words in hexadecimal, a colon, the
// port in hexadecimal.
bool parseEndpoint(std::string_view text, std::vector<std::uint8_t>& address, std::uint16_t& port) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view hexAddress = text.substr(0, colon);
    if (hexAddress.size() != 8 && hexAddress.size() != 32) return false;
    address.clear();
    for (std::size_t word = 0; word < hexAddress.size(); word += 8) {
        std::uint32_t value = 0;
        if (!parseNumber(hexAddress.substr(word, 8), value, 16)) return false;
        std::uint8_t bytes[4];
        // Copying the word's memory undoes the kernel's native printing on either byte order. On a
        // little-endian machine "0100007F" becomes the value 0x0100007F, stored as 7F 00 00 01,
        // which is 127.0.0.1.
        std::memcpy(bytes, &value, sizeof bytes);
        address.insert(address.end(), bytes, bytes + 4);
    }
    return parseNumber(text.substr(colon + 1), port, 16);
}

// Whether a table address is the IPv4 address itself or its IPv6-mapped form.
bool sameAddress(const std::vector<std::uint8_t>& tableAddress, const std::array<std::uint8_t, 4>& address) {
    if (tableAddress.size() == 4) return std::equal(address.begin(), address.end(), tableAddress.begin());
    if (tableAddress.size() != 16) return false;
    static constexpr std::uint8_t mappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    return std::equal(std::begin(mappedPrefix), std::end(mappedPrefix), tableAddress.begin()) &&
           std::equal(address.begin(), address.end(), tableAddress.begin() + 12);
}

bool isWildcard(const std::vector<std::uint8_t>& tableAddress) {
    for (const auto byte : tableAddress) {
        if (byte != 0) return false;
    }
    return !tableAddress.empty();
}

// The one owner all candidates agree on; absent when there are none or they disagree.
std::optional<uid_t> agreedOwner(const std::set<uid_t>& owners) {
    if (owners.size() != 1) return std::nullopt;
    return *owners.begin();
}

}  // namespace

Ipv4SocketAddress Ipv4SocketAddress::fromSockaddr(const sockaddr_in& address) {
    Ipv4SocketAddress result;
    std::memcpy(result.address.data(), &address.sin_addr.s_addr, 4);
    // Only the port is converted: the address bytes are already in wire order, while the port
    // bytes 1F 90 must read as 8080.
    result.port = ntohs(address.sin_port);
    return result;
}

std::vector<TcpTableEntry> parseTcpTable(std::string_view text) {
    std::vector<TcpTableEntry> entries;
    std::size_t position = 0;
    while (position < text.size()) {
        auto end = text.find('\n', position);
        if (end == std::string_view::npos) end = text.size();
        const auto columns = fields(text.substr(position, end - position));
        position = end + 1;
        // sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode
        if (columns.size() < 8) continue;
        TcpTableEntry entry;
        // The header line falls out here, as its second column name holds no colon where an
        // endpoint needs one.
        if (!parseEndpoint(columns[1], entry.localAddress, entry.localPort)) continue;
        if (!parseEndpoint(columns[2], entry.remoteAddress, entry.remotePort)) continue;
        if (!parseNumber(columns[3], entry.state, 16)) continue;
        // The owner is column 7 because each pair joined by a colon counts as one column. It is
        // decimal, while the state above is hexadecimal ("0A" is 10).
        if (!parseNumber(columns[7], entry.owner, 10)) continue;
        entries.push_back(std::move(entry));
    }
    return entries;
}

ProcNetSocketOwner::ProcNetSocketOwner(std::filesystem::path tablesDirectory, FileSystem& fileSystem)
    : tablesDirectory_(std::move(tablesDirectory)), fileSystem_(&fileSystem) {}

ProcNetSocketOwner& ProcNetSocketOwner::shared() {
    // Never deleted, so the reference stays usable while static objects are destroyed at exit.
    static ProcNetSocketOwner* owner = new ProcNetSocketOwner;
    return *owner;
}

std::vector<TcpTableEntry> ProcNetSocketOwner::entries() const {
    std::vector<TcpTableEntry> all;
    for (const char* table : {"tcp", "tcp6"}) {
        std::error_code error;
        const Bytes bytes = fileSystem_->readFile(tablesDirectory_ / table, containerDocumentSizeCap, error);
        if (error) continue;  // no IPv6 on this machine, or no such table
        // The parsed entries own their address bytes, so they may outlive the buffer that the text
        // view points into.
        auto entries = parseTcpTable(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        all.insert(all.end(), std::make_move_iterator(entries.begin()), std::make_move_iterator(entries.end()));
    }
    return all;
}

std::optional<uid_t> ProcNetSocketOwner::connectionOwner(const Ipv4SocketAddress& local,
                                                         const Ipv4SocketAddress& remote) const {
    std::set<uid_t> owners;
    for (const auto& entry : entries()) {
        if (entry.state != establishedState) continue;
        // A loopback connection has an entry for each end, with the addresses swapped. For a
        // client at port 50000 and a server at 8080, local 50000 finds the client's owner and
        // local 8080 the server's.
        if (entry.localPort != local.port || entry.remotePort != remote.port) continue;
        if (!sameAddress(entry.localAddress, local.address) || !sameAddress(entry.remoteAddress, remote.address)) {
            continue;
        }
        owners.insert(entry.owner);
    }
    return agreedOwner(owners);
}

std::optional<uid_t> ProcNetSocketOwner::listenerOwner(const Ipv4SocketAddress& address) const {
    std::set<uid_t> exact;
    std::set<uid_t> wildcard;
    for (const auto& entry : entries()) {
        if (entry.state != listeningState || entry.localPort != address.port) continue;
        if (sameAddress(entry.localAddress, address.address)) {
            exact.insert(entry.owner);
        } else if (isWildcard(entry.localAddress)) {
            wildcard.insert(entry.owner);
        }
    }
    // Wildcard owners count only when there is no exact match: exact {1000} with wildcard {0}
    // gives 1000, and exact {1000, 1001} gives no owner rather than falling back.
    return agreedOwner(exact.empty() ? wildcard : exact);
}

void FakeSocketOwner::setListenerOwner(const Ipv4SocketAddress& address, std::optional<uid_t> owner) {
    std::lock_guard guard(mutex_);
    listeners_[address] = owner;
}

void FakeSocketOwner::setDefaultListenerOwner(std::optional<uid_t> owner) {
    std::lock_guard guard(mutex_);
    defaultListenerOwner_ = owner;
}

void FakeSocketOwner::setConnectionOwner(const Ipv4SocketAddress& local, const Ipv4SocketAddress& remote,
                                         std::optional<uid_t> owner) {
    std::lock_guard guard(mutex_);
    connections_[{local, remote}] = owner;
}

std::optional<uid_t> FakeSocketOwner::connectionOwner(const Ipv4SocketAddress& local,
                                                      const Ipv4SocketAddress& remote) const {
    std::lock_guard guard(mutex_);
    ++lookupCount_;
    const auto found = connections_.find({local, remote});
    return found == connections_.end() ? std::nullopt : found->second;
}

std::optional<uid_t> FakeSocketOwner::listenerOwner(const Ipv4SocketAddress& address) const {
    std::lock_guard guard(mutex_);
    ++lookupCount_;
    const auto found = listeners_.find(address);
    // An address set to an absent owner is found here and stays absent; only an address never set
    // gets the default.
    return found == listeners_.end() ? defaultListenerOwner_ : found->second;
}

std::size_t FakeSocketOwner::lookupCount() const {
    std::lock_guard guard(mutex_);
    return lookupCount_;
}

}  // namespace corvagate::platform

std::size_t std::hash<corvagate::platform::Ipv4SocketAddress>::operator()(
    const corvagate::platform::Ipv4SocketAddress& value) const noexcept {
    corvagate::Hasher hasher;
    for (const auto byte : value.address) hasher.combineRaw(byte);
    hasher.combineRaw(value.port);
    return hasher.value();
}

std::size_t std::hash<corvagate::platform::TcpTableEntry>::operator()(
    const corvagate::platform::TcpTableEntry& value) const noexcept {
    corvagate::Hasher hasher;
    // Each length goes in before its bytes, so a 4-byte and a 16-byte address feed different
    // sequences. The fields are those that == compares, so equal entries hash alike.
    hasher.combineRaw(value.localAddress.size());
    for (const auto byte : value.localAddress) hasher.combineRaw(byte);
    hasher.combineRaw(value.localPort);
    hasher.combineRaw(value.remoteAddress.size());
    for (const auto byte : value.remoteAddress) hasher.combineRaw(byte);
    hasher.combineRaw(value.remotePort);
    hasher.combineRaw(static_cast<std::size_t>(value.state));
    hasher.combineRaw(value.owner);
    return hasher.value();
}

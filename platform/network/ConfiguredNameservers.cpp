/*
 * Turns the text of resolver files into sets of nameserver addresses and keeps the current set up
 * to date as those files change. One line parser serves both users: nameserversOf() writes its
 * matches back as text, while readFiles() gathers them as raw bytes without duplicates. current()
 * first checks the clock, then compares file identities, and parses again when they differ. A new
 * set replaces the old one whole, so a caller can go on using the set it holds without a lock.
 */
#include "platform/network/ConfiguredNameservers.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <utility>

namespace corvagate::platform {

namespace {

// Calls `found` with the address of each of the first `limit` "nameserver" lines that name one, as
// its bytes (4 or 16), and the scope written after a link-local one (empty when there is none).
template <class Found>
void forEachNameserver(std::string_view text, std::size_t limit, const Found& found) {
    const auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    std::size_t start = 0;
    std::size_t count = 0;
    while (start < text.size() && count < limit) {
        // Without a final newline find() gives npos, and the minimum makes the end of the text the
        // end of the line; start then lands past the text, which ends the loop.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = text.substr(start, end - start);
        start = end + 1;
        std::string_view words[2];
        std::size_t wordCount = 0;
        for (std::size_t at = 0; at < line.size() && wordCount < 2;) {
            while (at < line.size() && isSpace(line[at])) ++at;
            std::size_t wordEnd = at;
            while (wordEnd < line.size() && !isSpace(line[wordEnd])) ++wordEnd;
            if (wordEnd > at) words[wordCount++] = line.substr(at, wordEnd - at);
            at = wordEnd;
        }
        if (wordCount < 2 || words[0] != "nameserver") continue;
        // Splits at the first '%': "fe80::1%wlan0" gives the address "fe80::1" and the scope
        // "wlan0". Without one, substr() takes the whole word. The address is copied because
        // inet_pton() needs a terminated string.
        const std::size_t percent = words[1].find('%');
        const std::string address(words[1].substr(0, percent));
        std::string_view scope = percent == std::string_view::npos ? std::string_view{} : words[1].substr(percent + 1);
        unsigned char bytes[16];
        if (percent == std::string_view::npos && ::inet_pton(AF_INET, address.c_str(), bytes) == 1) {
            found(std::span<const unsigned char>(bytes, 4), scope);
        } else if ((percent == std::string_view::npos || !scope.empty()) &&
                   ::inet_pton(AF_INET6, address.c_str(), bytes) == 1) {
            if (!IN6_IS_ADDR_LINKLOCAL(reinterpret_cast<const in6_addr*>(bytes))) scope = {};
            found(std::span<const unsigned char>(bytes, 16), scope);
        } else {
            continue;
        }
        // Counted only here, so the lines skipped above do not use up the limit.
        ++count;
    }
}

// The index of the interface a scope names: by its name, else its number; 0 for none.
unsigned interfaceIndexOf(std::string_view scope, const std::function<unsigned(const std::string&)>& byName) {
    const std::string name(scope);
    // The name goes first, so an interface called "3" wins over the interface with index 3.
    if (const unsigned index = byName ? byName(name) : ::if_nametoindex(name.c_str()); index != 0) return index;
    unsigned index = 0;
    // The whole scope must be a number that fits: "3" gives 3, while "3x" or an overflowing number
    // gives 0.
    const auto [end, error] = std::from_chars(scope.data(), scope.data() + scope.size(), index);
    return error == std::errc{} && end == scope.data() + scope.size() ? index : 0;
}

}  // namespace

std::vector<std::string> nameserversOf(std::string_view resolverConfiguration, std::size_t limit) {
    std::vector<std::string> nameservers;
    forEachNameserver(resolverConfiguration, limit, [&](std::span<const unsigned char> bytes, std::string_view scope) {
        char text[INET6_ADDRSTRLEN];
        // The byte count tells the family, 4 for IPv4 and 16 for IPv6. Repeated addresses stay in
        // this list, and no interface is looked up.
        std::string& nameserver = nameservers.emplace_back(
            ::inet_ntop(bytes.size() == 4 ? AF_INET : AF_INET6, bytes.data(), text, sizeof text));
        if (!scope.empty()) (nameserver += '%') += scope;
    });
    return nameservers;
}

bool ConfiguredNameservers::Addresses::contains(std::span<const std::uint8_t> address) const {
    // Raw bytes are compared, length included, so a 4-byte address does not match its 16-byte
    // IPv4-mapped form.
    const std::string_view wanted(reinterpret_cast<const char*>(address.data()), address.size());
    return std::find(bytes.begin(), bytes.end(), wanted) != bytes.end() ||
           std::any_of(scoped.begin(), scoped.end(), [&](const Scoped& each) { return each.bytes == wanted; });
}

bool ConfiguredNameservers::Addresses::contains(std::span<const std::uint8_t> address, unsigned interfaceIndex) const {
    const std::string_view wanted(reinterpret_cast<const char*>(address.data()), address.size());
    return std::find(bytes.begin(), bytes.end(), wanted) != bytes.end() ||
           (interfaceIndex != 0 && std::any_of(scoped.begin(), scoped.end(), [&](const Scoped& each) {
                return each.bytes == wanted && each.interfaceIndex == interfaceIndex;
            }));
}

ConfiguredNameservers::ConfiguredNameservers() : ConfiguredNameservers(Options{}) {}

ConfiguredNameservers::ConfiguredNameservers(Options options) : options_(std::move(options)) {
    // Read now: a caller must never take the empty set for what the files name while another reads them.
    lastLook_ = options_.clock->monotonicNow();
    // Identities come before contents, as in current(), so a change between the two shows at the
    // next look. No lock is needed: no other thread has the object yet.
    identities_ = lookAtFiles();
    addresses_ = readFiles();
}

std::optional<std::string> ConfiguredNameservers::read(const std::filesystem::path& path) {
    // Non-blocking, so that a FIFO put in its place cannot hold the reader.
    const int file = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) return std::nullopt;
    struct stat status {};
    std::optional<std::string> text;
    // Checks the open descriptor rather than the path, so the file examined is the file read.
    if (::fstat(file, &status) == 0 && S_ISREG(status.st_mode)) {
        // The extra byte tells a file that just fits from one that is too large: 65536 bytes are
        // returned, while 65537 fill the buffer and are dropped below.
        text.emplace(sizeCap + 1, '\0');
        std::size_t done = 0;
        while (done < text->size()) {
            const ssize_t count = ::read(file, text->data() + done, text->size() - done);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) {
                // A failed read discards what came before it, so part of a file is not taken for
                // the whole.
                if (count < 0) text.reset();
                break;
            }
            done += static_cast<std::size_t>(count);
        }
        if (text) text->resize(done);
        if (text && text->size() > sizeCap) text.reset();
    }
    ::close(file);
    return text;
}

std::shared_ptr<const ConfiguredNameservers::Addresses> ConfiguredNameservers::current() {
    const MonotonicTime now = options_.clock->monotonicNow();
    {
        std::lock_guard lock(mutex_);
        if (now - lastLook_ < options_.recheckInterval) return addresses_;
        lastLook_ = now;  // whoever calls meanwhile takes the addresses read before
    }
    Identities identities = lookAtFiles();
    {
        std::lock_guard lock(mutex_);
        if (identities_ == identities) return addresses_;
    }
    // A file that changes between its identity and its reading reads again at the next look.
    auto fresh = readFiles();
    std::lock_guard lock(mutex_);
    // Both change under one lock, so the next look compares with the identities taken for these
    // addresses.
    identities_ = std::move(identities);
    addresses_ = std::move(fresh);
    return addresses_;
}

ConfiguredNameservers::Identities ConfiguredNameservers::lookAtFiles() const {
    Identities identities;
    for (const std::filesystem::path& path : options_.files) {
        struct stat status {};
        if (::stat(path.c_str(), &status) != 0) {
            // The empty entry keeps positions in step with options_.files, so a file that appears
            // or vanishes makes the lists differ and is noticed.
            identities.emplace_back();
            continue;
        }
        identities.emplace_back(fileIdentityOf(status));
    }
    return identities;
}

std::shared_ptr<const ConfiguredNameservers::Addresses> ConfiguredNameservers::readFiles() const {
    auto addresses = std::make_shared<Addresses>();
    for (const std::filesystem::path& path : options_.files) {
        const auto text = read(path);
        if (!text) continue;
        forEachNameserver(*text, perFileLimit, [&](std::span<const unsigned char> bytes, std::string_view scope) {
            std::string address(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            if (scope.empty()) {
                // Both files may name the same server, and one file may repeat it; it is kept
                // once.
                if (std::find(addresses->bytes.begin(), addresses->bytes.end(), address) == addresses->bytes.end())
                    addresses->bytes.push_back(std::move(address));
                return;
            }
            Addresses::Scoped scoped{std::move(address), interfaceIndexOf(scope, options_.interfaceIndex)};
            if (scoped.interfaceIndex != 0 &&
                std::find(addresses->scoped.begin(), addresses->scoped.end(), scoped) == addresses->scoped.end())
                addresses->scoped.push_back(std::move(scoped));
        });
    }
    return addresses;
}

}  // namespace corvagate::platform

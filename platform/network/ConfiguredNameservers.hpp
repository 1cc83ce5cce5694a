#pragma once

// The nameservers the system is configured with: the addresses of the "nameserver" lines of the
// resolver configuration files, /etc/resolv.conf (whom programs ask through the C library) and, where
// systemd-resolved runs, /run/systemd/resolve/resolv.conf (whom it asks in turn). A loopback address
// there, systemd-resolved's stub 127.0.0.53 or a local dnsmasq's 127.0.0.1, is a nameserver like any
// other. A file is read whole, following symbolic links (/etc/resolv.conf is often one), up to
// `sizeCap`: a larger one, or one that cannot be read, names no nameserver.
//
// A link-local IPv6 address is a different host on each link, so a network manager writes the
// interface after it, as the C library reads it: "fe80::1%wlan0", or its index, "fe80::1%3". Such a
// nameserver is that address on that interface only; the name is looked up when the file is read (an
// interface of that name made later counts once the file is read again, and a name no interface has
// then names no nameserver). Without a scope, and after any address that is not link-local (where
// the kernel sends by its routes whatever the scope says), an address counts on every interface.
//
// The files are read when the object is made, and again whenever the identity (device, inode, size,
// change time) of either differs from the last read, as the filter's configuration is; the
// identities are looked at no more than once per recheck interval. Reading and parsing happen outside the lock that
// hands out the current addresses, so a caller never waits for a read another caller makes: it takes the addresses of
// the read before.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/Clock.hpp"
#include "platform/base/FileSystem.hpp"

namespace corvagate::platform {

// The addresses of the first `limit` "nameserver" lines of a resolv.conf text that name one, in
// order, in their standard text form, a link-local one with its scope as written ("fe80::1%wlan0");
// lines that name no address are skipped.
std::vector<std::string> nameserversOf(std::string_view resolverConfiguration, std::size_t limit);

class ConfiguredNameservers {
public:
    static constexpr std::size_t sizeCap = 64 * 1024;
    // Nameservers taken from one file: the C library asks the first three, systemd-resolved all its own.
    static constexpr std::size_t perFileLimit = 32;
    static constexpr Duration defaultRecheckInterval = std::chrono::milliseconds(100);

    struct Options {
        std::vector<std::filesystem::path> files{"/etc/resolv.conf", "/run/systemd/resolve/resolv.conf"};
        const Clock* clock = &SystemClock::shared();
        Duration recheckInterval = defaultRecheckInterval;
        // The index of the interface of a name, 0 when there is none. Unset: the reading thread's
        // network namespace's (if_nametoindex).
        std::function<unsigned(const std::string&)> interfaceIndex{};
    };

    // Each address as it is on the wire: 4 or 16 bytes.
    struct Addresses {
        struct Scoped {
            std::string bytes;
            unsigned interfaceIndex = 0;

            bool operator==(const Scoped&) const = default;
        };

        std::vector<std::string> bytes;  // on every interface
        std::vector<Scoped> scoped{};    // link-local, each on its interface only

        // Whether the address is a nameserver's on any interface.
        bool contains(std::span<const std::uint8_t> address) const;
        // Whether it is a nameserver's on the interface of that index; 0, an interface not known,
        // is none a scope names.
        bool contains(std::span<const std::uint8_t> address, unsigned interfaceIndex) const;
    };

    // Reads the files.
    ConfiguredNameservers();
    explicit ConfiguredNameservers(Options options);

    // The text of a resolver configuration file; nothing when it cannot be read or is over sizeCap.
    static std::optional<std::string> read(const std::filesystem::path& path);

    // The nameservers the files name now. Never null; the same object while the files are unchanged.
    // Thread-safe.
    std::shared_ptr<const Addresses> current();

private:
    using Identities = std::vector<std::optional<FileIdentity>>;  // one for each file; none when it is missing

    Identities lookAtFiles() const;
    std::shared_ptr<const Addresses> readFiles() const;

    Options options_;
    std::mutex mutex_;  // the three below
    MonotonicTime lastLook_;
    Identities identities_;  // of the files last read
    std::shared_ptr<const Addresses> addresses_;
};

}  // namespace corvagate::platform

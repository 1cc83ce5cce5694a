#pragma once

// The user at the machine's console. On Linux "/dev/console" belongs to root whoever is logged in,
// so the console user is the user of the active session on seat0 as systemd-logind records it
// (ACTIVE_UID in /run/systemd/seats/seat0). Without an active session there is no console user.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "platform/base/FileSystem.hpp"

namespace corvagate::platform {

class ConsoleUser {
public:
    virtual ~ConsoleUser() = default;

    // Absent when nobody holds the console, or its owner cannot be read.
    virtual std::optional<uid_t> userID() const = 0;
    // The console user's home from the user database; absent when there is no console user, no
    // user-database entry or an empty home directory.
    virtual std::optional<std::string> homeDirectory() const = 0;
};

class LinuxConsoleUser final : public ConsoleUser {
public:
    static constexpr const char* defaultSeatStatePath = "/run/systemd/seats/seat0";

    // Reads the seat state afresh on every call: sessions change while programs run.
    explicit LinuxConsoleUser(std::filesystem::path seatStatePath = defaultSeatStatePath,
                              FileSystem& fileSystem = LinuxFileSystem::shared());

    static LinuxConsoleUser& shared();

    std::optional<uid_t> userID() const override;
    std::optional<std::string> homeDirectory() const override;

private:
    std::filesystem::path seatStatePath_;
    FileSystem* fileSystem_;
};

}  // namespace corvagate::platform

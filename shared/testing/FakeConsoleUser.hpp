/*
 * Holds an optional user id and an optional home directory, given at construction or replaced
 * later. The two are independent, so either can be absent while the other is set. Nothing is
 * locked, so a setter must not run while another thread reads.
 */
#pragma once

// A console user a test sets up.

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/base/ConsoleUser.hpp"

namespace corvagate::platform {

class FakeConsoleUser final : public ConsoleUser {
public:
    FakeConsoleUser() = default;
    FakeConsoleUser(std::optional<uid_t> userID, std::optional<std::string> homeDirectory)
        : userID_(userID), homeDirectory_(std::move(homeDirectory)) {}

    std::optional<uid_t> userID() const override { return userID_; }
    std::optional<std::string> homeDirectory() const override { return homeDirectory_; }

    void setUserID(std::optional<uid_t> userID) { userID_ = userID; }
    void setHomeDirectory(std::optional<std::string> homeDirectory) { homeDirectory_ = std::move(homeDirectory); }

private:
    std::optional<uid_t> userID_;
    std::optional<std::string> homeDirectory_;
};

}  // namespace corvagate::platform

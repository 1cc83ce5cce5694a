#pragma once

// What a program knows about itself: its environment, arguments, process identifier and the home
// directory of the user it runs as.

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace corvagate::platform {

class ProcessInformation {
public:
    virtual ~ProcessInformation() = default;

    virtual const std::map<std::string, std::string>& environment() const = 0;
    virtual const std::vector<std::string>& arguments() const = 0;
    virtual pid_t processIdentifier() const = 0;
    // From the user database for the effective user, never from $HOME; absent when the user has no
    // entry or an empty home directory.
    virtual std::optional<std::string> homeDirectory() const = 0;
};

class SystemProcessInformation final : public ProcessInformation {
public:
    // Environment and arguments are read once, here: the environment from `environ` (the first
    // definition of a repeated name wins, as getenv does), the arguments from /proc/self/cmdline.
    SystemProcessInformation();
    SystemProcessInformation(int argc, const char* const* argv);

    // The process-wide instance, read on first use.
    static SystemProcessInformation& shared();

    const std::map<std::string, std::string>& environment() const override { return environment_; }
    const std::vector<std::string>& arguments() const override { return arguments_; }
    pid_t processIdentifier() const override;
    std::optional<std::string> homeDirectory() const override;

private:
    std::map<std::string, std::string> environment_;
    std::vector<std::string> arguments_;
};

// The home directory of a user from the user database (getpwuid_r).
std::optional<std::string> homeDirectoryOfUser(uid_t user);
// The user id of an account from the user database (getpwnam_r); absent when there is no such account.
std::optional<uid_t> userIDOfAccount(const std::string& name);

}  // namespace corvagate::platform

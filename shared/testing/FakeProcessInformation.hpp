/*
 * Returns process details from plain members that a test sets at construction or changes later.
 * Nothing is read from the running process, and nothing is locked, so a test must not change a
 * value while another thread reads it.
 */
#pragma once

// Process information a test sets up.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/base/ProcessInformation.hpp"

namespace corvagate::platform {

class FakeProcessInformation final : public ProcessInformation {
public:
    FakeProcessInformation() = default;
    FakeProcessInformation(std::map<std::string, std::string> environment, std::vector<std::string> arguments = {},
                           pid_t processIdentifier = 4242, std::optional<std::string> homeDirectory = std::nullopt);

    // The reference is to the member itself, so a caller that keeps it sees what the setters
    // change later.
    const std::map<std::string, std::string>& environment() const override { return environment_; }
    const std::vector<std::string>& arguments() const override { return arguments_; }
    pid_t processIdentifier() const override { return processIdentifier_; }
    // Not derived from a HOME variable in the environment: a test sets each on its own.
    std::optional<std::string> homeDirectory() const override { return homeDirectory_; }

    void setEnvironment(std::map<std::string, std::string> environment) { environment_ = std::move(environment); }
    void setVariable(const std::string& name, std::string value) { environment_[name] = std::move(value); }
    void setArguments(std::vector<std::string> arguments) { arguments_ = std::move(arguments); }
    void setProcessIdentifier(pid_t pid) { processIdentifier_ = pid; }
    void setHomeDirectory(std::optional<std::string> home) { homeDirectory_ = std::move(home); }

private:
    std::map<std::string, std::string> environment_;
    std::vector<std::string> arguments_;
    pid_t processIdentifier_ = 4242;
    std::optional<std::string> homeDirectory_;
};

}  // namespace corvagate::platform

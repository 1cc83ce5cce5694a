/*
 * Fills the fake from one set of values; strings and containers are taken by value and moved in,
 * so later changes to the caller's own do not reach it.
 */
#include "testing/FakeProcessInformation.hpp"

#include <utility>

namespace corvagate::platform {

FakeProcessInformation::FakeProcessInformation(std::map<std::string, std::string> environment,
                                               std::vector<std::string> arguments, pid_t processIdentifier,
                                               std::optional<std::string> homeDirectory)
    : environment_(std::move(environment)),
      arguments_(std::move(arguments)),
      processIdentifier_(processIdentifier),
      homeDirectory_(std::move(homeDirectory)) {}

}  // namespace corvagate::platform

#pragma once

#include <string_view>

namespace corvagate::platform {

// Writes every byte to the descriptor, going on after short writes and EINTR; false (errno set) on
// the first other failure.
bool writeAll(int fd, std::string_view contents);

}  // namespace corvagate::platform

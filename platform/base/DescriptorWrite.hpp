#pragma once

#include <span>
#include <string_view>

namespace corvagate::platform {

// Writes every byte to the descriptor, going on after short writes and EINTR; false (errno set) on
// the first other failure.
bool writeAll(int fd, std::string_view contents);
// The pieces one after the other, with as few system calls as the kernel allows (writev).
bool writeAll(int fd, std::span<const std::string_view> pieces);

}  // namespace corvagate::platform

#pragma once

// Users of one test process alone (as many as a test needs, up to 4), which no account names: the
// kernel's flow records of every loaded program see every process's sends, so a test whose processes
// push their user's records out, or whose users' shares are kept, takes them from no other test
// running beside it.

#include <sys/types.h>
#include <unistd.h>

namespace corvagate::platform {

inline uid_t testUser(uid_t index) { return 200000 + static_cast<uid_t>(::getpid() % 100000) * 4 + index; }

}  // namespace corvagate::platform

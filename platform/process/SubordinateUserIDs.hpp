#pragma once

// Whose a uid is: the user whose subordinate uids (/etc/subuid, which root keeps) hold it, so that
// what one user's containers run under ids of their own is charged to that user, as its own
// processes are. A uid no range holds is its own. Thread-safe.

#include <sys/types.h>

#include <filesystem>
#include <memory>

namespace corvagate::platform {

class SubordinateUserIDs {
public:
    // Owner lines "<user name or uid>:<first uid>:<count>"; taken only from a regular file of root's
    // that no one else may write, and read again when its identity changes.
    explicit SubordinateUserIDs(std::filesystem::path file = "/etc/subuid");
    ~SubordinateUserIDs();
    SubordinateUserIDs(const SubordinateUserIDs&) = delete;
    SubordinateUserIDs& operator=(const SubordinateUserIDs&) = delete;

    // The user whose subordinate uids hold `user`, else `user`.
    uid_t ownerOf(uid_t user) const;

private:
    struct Ranges;

    std::filesystem::path file_;
    std::unique_ptr<Ranges> ranges_;
};

}  // namespace corvagate::platform

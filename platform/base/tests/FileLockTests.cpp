/*
 * Checks the exclusive file lock on real files: one holder at a time, ownership that moves with
 * the object, and no following of symbolic links. A failed attempt gives an empty result and a
 * reason in the error code.
 */
#include "platform/base/FileLock.hpp"
#include "testing/TemporaryDirectory.hpp"

#include <gtest/gtest.h>

namespace corvagate::platform {
namespace {

TEST(FileLock, SecondExclusiveLockFailsUntilFirstIsReleased) {
    TemporaryDirectory temporary;
    const auto path = temporary.path() / "CorvaGateAgent.lock";
    std::error_code error;
    auto first = FileLock::acquireExclusive(path, false, error);
    ASSERT_TRUE(first) << error.message();

    // Both attempts come from this process, so the lock must conflict between two openings of the
    // file, which classic fcntl record locks would not do.
    auto second = FileLock::acquireExclusive(path, false, error);
    EXPECT_FALSE(second);
    EXPECT_EQ(error, std::errc::operation_would_block);

    FileLock moved = std::move(*first);
    // Moving must hand the lock over without releasing it.
    EXPECT_FALSE(FileLock::acquireExclusive(path, false, error));
    moved.unlock();
    EXPECT_FALSE(moved.isLocked());
    EXPECT_TRUE(FileLock::acquireExclusive(path, false, error)) << error.message();
}

TEST(FileLock, RefusesSymlinkedLockFile) {
    TemporaryDirectory temporary;
    std::filesystem::create_symlink(temporary.path() / "target", temporary.path() / "lock");
    std::error_code error;
    EXPECT_FALSE(FileLock::acquireExclusive(temporary.path() / "lock", false, error));
    EXPECT_EQ(error, std::errc::too_many_symbolic_link_levels);
    // Creating the file through the link would have made the target.
    EXPECT_FALSE(std::filesystem::exists(temporary.path() / "target"));
}

}  // namespace
}  // namespace corvagate::platform

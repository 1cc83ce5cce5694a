#include "platform/base/WorkerReturn.hpp"

#include <memory>

#include <gtest/gtest.h>

#include "testing/ManualClock.hpp"
#include "testing/ManualExecutor.hpp"

namespace corvagate::platform {
namespace {

TEST(WorkerReturn, WhatFinishesRunsOnTheExecutorOnlyUntilTheOwnerClosesIt) {
    ManualClock clock;
    ManualExecutor executor{clock};
    const auto way = std::make_shared<WorkerReturn>(executor);
    int ran = 0;

    ASSERT_TRUE(way->begin());
    way->finish([&] { ++ran; });
    EXPECT_EQ(ran, 0);
    executor.runReady();
    EXPECT_EQ(ran, 1);

    // Posted before the close and run after it: the owner it would reach is gone by then.
    ASSERT_TRUE(way->begin());
    way->finish([&] { ++ran; });
    way->close();
    EXPECT_FALSE(way->begin());
    executor.runReady();
    EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace corvagate::platform

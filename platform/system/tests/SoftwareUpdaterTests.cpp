#include "platform/system/SoftwareUpdater.hpp"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/base/LogSink.hpp"
#include "testing/CapturingLogSink.hpp"

namespace corvagate::platform {
namespace {

// This build downloads nothing: the stand-in keeps its flag and says what it was asked, by name.
TEST(SoftwareUpdater, StandInKeepsTheFlagAndLogsEveryCall) {
    const auto sink = std::make_shared<CapturingLogSink>();
    setDefaultLogSink(sink);
    LoggingSoftwareUpdater updater;
    EXPECT_FALSE(updater.automaticallyChecks());
    updater.checkForUpdates();
    updater.setAutomaticallyChecks(true);
    updater.start();
    updater.checkForUpdates();
    setDefaultLogSink(nullptr);

    EXPECT_TRUE(updater.automaticallyChecks());
    const auto records = sink->records();
    // Four records for check, set, start and check: reading the flag logs nothing.
    ASSERT_EQ(records.size(), 4u);
    for (const auto& record : records) {
        EXPECT_EQ(record.message.rfind("CorvaGate Update: ", 0), 0u) << record.message;
        EXPECT_EQ(record.category, "app");
    }
    // The same call is logged differently before and after start(), which ran between records 0
    // and 3.
    EXPECT_NE(records[0].message.find("not started"), std::string::npos);
    EXPECT_EQ(records[3].message.find("not started"), std::string::npos);
}

}  // namespace
}  // namespace corvagate::platform

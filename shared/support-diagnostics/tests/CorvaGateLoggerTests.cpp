/*
 * Tests the log category texts and where a logger's lines end up. A capturing sink records each
 * line with its level, subsystem, category and message, so whole records are compared in order.
 * One test passes the sink to the logger, the other installs it as the platform's default.
 */
#include <memory>

#include <gtest/gtest.h>

#include "platform/base/LogSink.hpp"
#include "support-diagnostics/CorvaGateLogger.hpp"
#include "testing/CapturingLogSink.hpp"

namespace corvagate {
namespace {

using platform::CapturingLogSink;
using platform::LogLevel;
using platform::LogRecord;

// These texts appear in the log, so a rename or reordering of the categories shows up here.
TEST(CorvaGateLogCategory, RawValuesInDeclarationOrder) {
    std::vector<std::string> names;
    for (CorvaGateLogCategory category : allCases<CorvaGateLogCategory>()) names.emplace_back(rawValue(category));
    EXPECT_EQ(names, (std::vector<std::string>{"app", "agent", "flowFilter", "packetFilter", "processObserver", "ipc",
                                               "diagnostics", "tools", "tests"}));
    EXPECT_EQ(fromRawValue<CorvaGateLogCategory>("flowFilter"), CorvaGateLogCategory::flowFilter);
    // Lookup by raw value is exact: a different capital or a trailing space gives nullopt.
    EXPECT_EQ(fromRawValue<CorvaGateLogCategory>("FlowFilter"), std::nullopt);
    EXPECT_EQ(fromRawValue<CorvaGateLogCategory>("app "), std::nullopt);
}

TEST(CorvaGateLogger, WritesUnderTheSubsystemAndTheCategoryText) {
    auto sink = std::make_shared<CapturingLogSink>();
    const Logger logger = CorvaGateLogger::logger(CorvaGateLogCategory::processObserver, sink);
    EXPECT_EQ(logger.subsystem(), "com.tovrel.CorvaGate");
    EXPECT_EQ(logger.category(), "processObserver");
    // The four shorthands are called in a mixed order; notice has to arrive as defaultLevel.
    logger.notice("Process observer subscribed to fork, exec, and exit notifications.");
    logger.error("failed");
    logger.info("report");
    logger.debug("payload");
    EXPECT_EQ(sink->records(), (std::vector<LogRecord>{
                                   {LogLevel::defaultLevel, "com.tovrel.CorvaGate", "processObserver",
                                    "Process observer subscribed to fork, exec, and exit notifications."},
                                   {LogLevel::error, "com.tovrel.CorvaGate", "processObserver", "failed"},
                                   {LogLevel::info, "com.tovrel.CorvaGate", "processObserver", "report"},
                                   {LogLevel::debug, "com.tovrel.CorvaGate", "processObserver", "payload"},
                               }));
}

TEST(CorvaGateLogger, WithoutASinkWritesToTheDefaultSinkOfTheMomentOfWriting) {
    // Made before any sink is installed, so it would miss "hello" if a logger fixed its
    // destination at construction.
    const Logger early = CorvaGateLogger::logger(CorvaGateLogCategory::flowFilter);
    auto sink = std::make_shared<CapturingLogSink>();
    platform::setDefaultLogSink(sink);
    early.notice("hello");
    CorvaGateLogger::logger(CorvaGateLogCategory::agent).error("oops");
    // Removes the sink before the last write, which must therefore not be recorded. The default is
    // shared by the whole process, so leaving it set would also affect later tests.
    platform::setDefaultLogSink(nullptr);
    early.notice("not captured");
    EXPECT_EQ(sink->records(), (std::vector<LogRecord>{
                                   {LogLevel::defaultLevel, "com.tovrel.CorvaGate", "flowFilter", "hello"},
                                   {LogLevel::error, "com.tovrel.CorvaGate", "agent", "oops"},
                               }));
}

}  // namespace
}  // namespace corvagate

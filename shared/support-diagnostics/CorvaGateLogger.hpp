#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/base/LogSink.hpp"
#include "support-diagnostics/CorvaGateLogCategory.hpp"

namespace corvagate {

// A logger for one subsystem and category. Messages are complete texts (format them before):
// every argument is public, nothing is redacted. Without a sink of its own it writes to the
// platform's default sink as it is at the moment of writing, so a sink installed later still
// receives the messages of loggers made earlier.
class Logger {
public:
    Logger(std::string subsystem, std::string category, std::shared_ptr<platform::LogSink> sink = nullptr);

    const std::string& subsystem() const noexcept { return subsystem_; }
    const std::string& category() const noexcept { return category_; }

    void log(platform::LogLevel level, std::string_view message) const;
    void debug(std::string_view message) const { log(platform::LogLevel::debug, message); }
    void info(std::string_view message) const { log(platform::LogLevel::info, message); }
    void notice(std::string_view message) const { log(platform::LogLevel::defaultLevel, message); }  // default level
    void error(std::string_view message) const { log(platform::LogLevel::error, message); }
    // A line whose message the sink may make later, on the thread that writes it
    // (platform::DeferredLogMessage).
    void logDeferred(platform::LogLevel level, platform::DeferredLogMessage message) const;

private:
    std::string subsystem_;
    std::string category_;
    std::shared_ptr<platform::LogSink> sink_;
};

namespace CorvaGateLogger {

inline constexpr std::string_view subsystem = "com.tovrel.CorvaGate";

// A new logger on every call, for `subsystem` and the category's raw value.
Logger logger(CorvaGateLogCategory category, std::shared_ptr<platform::LogSink> sink = nullptr);

}  // namespace CorvaGateLogger

}  // namespace corvagate

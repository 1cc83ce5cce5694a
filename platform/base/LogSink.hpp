#pragma once

// The stand-in for the unified log: every message goes to one process-wide sink as
// (level, subsystem, category, message). Programs write to standard error; tests capture.

#include <unistd.h>

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/RawValueEnum.hpp"
#include "platform/base/Clock.hpp"

namespace corvagate::platform {

enum class LogLevel { debug, info, defaultLevel, error };

struct LogRecord {
    LogLevel level = LogLevel::defaultLevel;
    std::string subsystem;
    std::string category;
    std::string message;

    friend bool operator==(const LogRecord&, const LogRecord&) = default;
};

// The text with every control character (C0, DEL and C1) escaped, so that one message stays one
// line and cannot steer a terminal: "\n", "\r", "\t", otherwise "\u00XX".
std::string escapeControlCharacters(std::string_view text);

// "<level> <subsystem> <category>: <message>", each part escaped; the level is its raw text.
std::string formatLogRecord(const LogRecord& record);

// A message made when its line is written rather than when it is logged: it appends the message
// to the text it is given, or returns false when there is none after all (then no line is written).
// It may run later on another thread, so it holds or shares everything it reads, and never logs.
using DeferredLogMessage = std::function<bool(std::string&)>;

class LogSink {
public:
    virtual ~LogSink() = default;
    // Never throws; safe to call from any thread.
    virtual void write(LogLevel level, std::string_view subsystem, std::string_view category,
                       std::string_view message) = 0;
    // The line write() would write, with the time of this call and in its place among the lines
    // logged, whose message a sink that writes lines later may make only then. Here: made now.
    virtual void writeDeferred(LogLevel level, std::string_view subsystem, std::string_view category,
                               DeferredLogMessage message);
};

// One line per message: "<UTC time with milliseconds> " followed by formatLogRecord, written with a
// single write(2) so that lines of concurrent writers do not interleave.
class StderrLogSink final : public LogSink {
public:
    explicit StderrLogSink(const Clock& clock = SystemClock::shared(), int fileDescriptor = STDERR_FILENO);
    void write(LogLevel level, std::string_view subsystem, std::string_view category,
               std::string_view message) override;

private:
    const Clock& clock_;
    int fileDescriptor_;
    std::mutex mutex_;
};

// "2026-03-01T08:30:05.123Z": UTC with milliseconds, the time stamp of a log line.
std::string formatLogTime(Timestamp time);

// The sink every logger writes to; a StderrLogSink until set. Setting nullptr restores that default.
std::shared_ptr<LogSink> defaultLogSink();
void setDefaultLogSink(std::shared_ptr<LogSink> sink);

// Writes to the default sink.
void log(LogLevel level, std::string_view subsystem, std::string_view category, std::string_view message);
void logDeferred(LogLevel level, std::string_view subsystem, std::string_view category, DeferredLogMessage message);

}  // namespace corvagate::platform

template <>
struct corvagate::RawValueCases<corvagate::platform::LogLevel> {
    using L = corvagate::platform::LogLevel;
    static constexpr std::array cases{
        RawValueCase<L>{L::debug, "debug"},
        RawValueCase<L>{L::info, "info"},
        RawValueCase<L>{L::defaultLevel, "default"},
        RawValueCase<L>{L::error, "error"},
    };
};

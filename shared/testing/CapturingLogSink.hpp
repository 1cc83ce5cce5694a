#pragma once

// A log sink that keeps every record for a test to inspect.

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/LogSink.hpp"

namespace corvagate::platform {

class CapturingLogSink final : public LogSink {
public:
    void write(LogLevel level, std::string_view subsystem, std::string_view category,
               std::string_view message) override;

    std::vector<LogRecord> records() const;
    // The records as formatLogRecord renders them.
    std::vector<std::string> lines() const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<LogRecord> records_;
};

}  // namespace corvagate::platform

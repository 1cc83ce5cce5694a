/*
 * Collects log records in memory under one mutex, so several threads can write while a test reads;
 * readers get copies that later writes leave unchanged.
 */
#include "testing/CapturingLogSink.hpp"

namespace corvagate::platform {

void CapturingLogSink::write(LogLevel level, std::string_view subsystem, std::string_view category,
                             std::string_view message) {
    std::lock_guard guard(mutex_);
    // The views are copied into strings because the caller's text may be gone when the record is
    // read.
    records_.push_back({level, std::string(subsystem), std::string(category), std::string(message)});
}

std::vector<LogRecord> CapturingLogSink::records() const {
    std::lock_guard guard(mutex_);
    return records_;
}

std::vector<std::string> CapturingLogSink::lines() const {
    std::lock_guard guard(mutex_);
    std::vector<std::string> result;
    result.reserve(records_.size());
    for (const auto& record : records_) result.push_back(formatLogRecord(record));
    return result;
}

void CapturingLogSink::clear() {
    std::lock_guard guard(mutex_);
    records_.clear();
}

}  // namespace corvagate::platform

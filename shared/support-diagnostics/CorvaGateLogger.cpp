/*
 * Passes each message, with the logger's stored subsystem and category, either to the sink given
 * at construction or to the platform's logging functions. Both write paths make that choice anew
 * on each call.
 */
#include "support-diagnostics/CorvaGateLogger.hpp"

#include <utility>

namespace corvagate {

Logger::Logger(std::string subsystem, std::string category, std::shared_ptr<platform::LogSink> sink)
    : subsystem_(std::move(subsystem)), category_(std::move(category)), sink_(std::move(sink)) {}

void Logger::log(platform::LogLevel level, std::string_view message) const {
    if (sink_) {
        sink_->write(level, subsystem_, category_, message);
    } else {
        platform::log(level, subsystem_, category_, message);
    }
}

void Logger::logDeferred(platform::LogLevel level, platform::DeferredLogMessage message) const {
    if (sink_) {
        sink_->writeDeferred(level, subsystem_, category_, std::move(message));
    } else {
        platform::logDeferred(level, subsystem_, category_, std::move(message));
    }
}

namespace CorvaGateLogger {

Logger logger(CorvaGateLogCategory category, std::shared_ptr<platform::LogSink> sink) {
    // The logger gets its own strings, so it does not depend on the lifetime of the texts they are
    // built from.
    return Logger(std::string(subsystem), std::string(rawValue(category)), std::move(sink));
}

}  // namespace CorvaGateLogger

}  // namespace corvagate

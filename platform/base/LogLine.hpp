#pragma once

// What the sinks that write to a file descriptor share: a message as its line, and the writing of
// lines in one go.

#include <string>
#include <string_view>

#include "platform/base/Clock.hpp"
#include "platform/base/LogSink.hpp"

namespace corvagate::platform {

// "<UTC time with milliseconds> " followed by formatLogRecord and a line feed.
std::string formatLogLine(Timestamp time, LogLevel level, std::string_view subsystem, std::string_view category,
                          std::string_view message);

// The same line, appended to `line`.
void appendLogLine(std::string& line, Timestamp time, LogLevel level, std::string_view subsystem,
                   std::string_view category, std::string_view message);
// The same line up to its message: the time, the level, the subsystem and the category, then ": ".
void appendLogLineHead(std::string& line, Timestamp time, LogLevel level, std::string_view subsystem,
                       std::string_view category);
// A message as the line holds it (escapeControlCharacters), appended to `line`.
void appendEscapedLogText(std::string& line, std::string_view text);
// formatLogTime, appended to `text`.
void appendLogTime(std::string& text, Timestamp time);

// Writes all of `bytes`, again after EINTR; another failure is dropped, since there is nowhere left
// to report a failing log.
void writeLogBytes(int fileDescriptor, std::string_view bytes);

}  // namespace corvagate::platform

/*
 * Builds log lines and delivers them to a sink that can be swapped while the program runs. log()
 * and logDeferred() fetch the current default sink and call it; the stderr sink stamps the message
 * with its clock, formats it through the append functions and writes the line under its own mutex.
 * Those functions all add to the caller's string, so a line grows in one buffer. Control
 * characters are escaped on the way, which keeps a message with line feeds on a single line.
 */
#include "platform/base/LogSink.hpp"
#include "platform/base/LogLine.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <utility>

namespace corvagate::platform {

namespace {

// Walks the text with plainFrom marking the first byte not yet copied. For "ab\ncd" the loop stops
// at index 2, appends "ab" and the two characters of the escape, and sets plainFrom to 3; the
// append after the loop adds "cd".
void appendEscaped(std::string& result, std::string_view text) {
    auto escapeCodePoint = [&result](unsigned value) {
        char buffer[8];
        std::snprintf(buffer, sizeof buffer, "\\u%04x", value);
        result += buffer;
    };
    // Runs of plain bytes are copied whole: most lines have nothing to escape.
    std::size_t plainFrom = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const bool c1Control = byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                               static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if (byte >= 0x20 && byte != 0x7f && !c1Control) continue;
        result.append(text, plainFrom, i - plainFrom);
        if (byte == '\n') {
            result += "\\n";
        } else if (byte == '\r') {
            result += "\\r";
        } else if (byte == '\t') {
            result += "\\t";
        } else if (c1Control) {
            // U+0080..U+009F, the C1 controls (CSI among them), in their UTF-8 form.
            escapeCodePoint(static_cast<unsigned char>(text[i + 1]));
            // Skips the second byte of the pair, so that plainFrom ends up behind both.
            ++i;
        } else {
            escapeCodePoint(byte);
        }
        plainFrom = i + 1;
    }
    result.append(text, plainFrom, text.size() - plainFrom);
}

// "<level> <subsystem> <category>: ", what stands before the message.
void appendLogRecordHead(std::string& line, LogLevel level, std::string_view subsystem, std::string_view category) {
    line += rawValue(level);
    line += ' ';
    appendEscaped(line, subsystem);
    line += ' ';
    appendEscaped(line, category);
    line += ": ";
}

void appendLogRecord(std::string& line, LogLevel level, std::string_view subsystem, std::string_view category,
                     std::string_view message) {
    appendLogRecordHead(line, level, subsystem, category);
    appendEscaped(line, message);
}

// Fills from the right and pads with zeros: 7 at width 3 gives "007". Digits beyond the width are
// lost, and the width must not exceed the 8 bytes of the buffer.
void appendDigits(std::string& text, unsigned value, int width) {
    char digits[8];
    for (int place = width - 1; place >= 0; --place) {
        digits[place] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    text.append(digits, static_cast<std::size_t>(width));
}

}  // namespace

void appendEscapedLogText(std::string& line, std::string_view text) { appendEscaped(line, text); }

std::string escapeControlCharacters(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    appendEscaped(result, text);
    return result;
}

std::string formatLogRecord(const LogRecord& record) {
    std::string line;
    appendLogRecord(line, record.level, record.subsystem, record.category, record.message);
    return line;
}

void appendLogTime(std::string& text, Timestamp time) {
    using namespace std::chrono;
    // floor rounds down before the epoch as well, so the remainder stays within 0 to 999: one
    // millisecond before it is second -1 and 999 milliseconds, where truncation would give second
    // 0 and -1.
    const auto milliseconds = floor<std::chrono::milliseconds>(time.time_since_epoch());
    const auto seconds = floor<std::chrono::seconds>(milliseconds);
    // Lines come many to a second: the date and time up to the second are worked out once per second
    // and thread.
    thread_local std::int64_t lastSecond = std::numeric_limits<std::int64_t>::min();
    thread_local char lastSecondText[64];
    thread_local std::size_t lastSecondLength = 0;
    if (seconds.count() != lastSecond) {
        const std::time_t whole = static_cast<std::time_t>(seconds.count());
        std::tm parts{};
        ::gmtime_r(&whole, &parts);
        const int length =
            std::snprintf(lastSecondText, sizeof lastSecondText, "%04d-%02d-%02dT%02d:%02d:%02d.", parts.tm_year + 1900,
                          parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
        // snprintf returns the length the full text would need, which may exceed the buffer; the
        // clamp keeps the later append within what was stored.
        lastSecondLength = length > 0 ? std::min(static_cast<std::size_t>(length), sizeof lastSecondText - 1) : 0;
        // Set last, once text and length match this second; the next call in the same second on
        // this thread reuses them.
        lastSecond = seconds.count();
    }
    text.append(lastSecondText, lastSecondLength);
    appendDigits(text, static_cast<unsigned>((milliseconds - seconds).count()), 3);
    text += 'Z';
}

std::string formatLogTime(Timestamp time) {
    std::string text;
    appendLogTime(text, time);
    return text;
}

void appendLogLineHead(std::string& line, Timestamp time, LogLevel level, std::string_view subsystem,
                       std::string_view category) {
    appendLogTime(line, time);
    line += ' ';
    appendLogRecordHead(line, level, subsystem, category);
}

void appendLogLine(std::string& line, Timestamp time, LogLevel level, std::string_view subsystem,
                   std::string_view category, std::string_view message) {
    appendLogLineHead(line, time, level, subsystem, category);
    appendEscaped(line, message);
    line += '\n';
}

std::string formatLogLine(Timestamp time, LogLevel level, std::string_view subsystem, std::string_view category,
                          std::string_view message) {
    std::string line;
    line.reserve(64 + subsystem.size() + category.size() + message.size());
    appendLogLine(line, time, level, subsystem, category, message);
    return line;
}

StderrLogSink::StderrLogSink(const Clock& clock, int fileDescriptor) : clock_(clock), fileDescriptor_(fileDescriptor) {}

void writeLogBytes(int fileDescriptor, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t remaining = bytes.size();
    // write() may take just part of the bytes, so the loop goes on from where it stopped.
    while (remaining > 0) {
        const ssize_t written = ::write(fileDescriptor, data, remaining);
        if (written < 0) {
            if (errno == EINTR) continue;
            return;
        }
        data += written;
        remaining -= static_cast<std::size_t>(written);
    }
}

void StderrLogSink::write(LogLevel level, std::string_view subsystem, std::string_view category,
                          std::string_view message) {
    try {
        const std::string line = formatLogLine(clock_.now(), level, subsystem, category, message);
        // The line is built before the lock is taken, so threads wait for each other just during
        // the write, and lines sent through this sink do not mix even when one needs several
        // writes.
        std::lock_guard guard(mutex_);
        writeLogBytes(fileDescriptor_, line);
    } catch (...) {
        // A log line that cannot be built (out of memory) is dropped rather than ending the caller.
    }
}

void LogSink::writeDeferred(LogLevel level, std::string_view subsystem, std::string_view category,
                            DeferredLogMessage message) {
    try {
        std::string text;
        // The callback fills the text and returns whether there is anything to log; on false
        // nothing reaches write().
        if (message(text)) write(level, subsystem, category, text);
    } catch (...) {
        // A message that cannot be made (out of memory) is dropped, as write() drops its line.
    }
}

namespace {

struct DefaultSink {
    std::mutex mutex;
    std::shared_ptr<LogSink> sink = std::make_shared<StderrLogSink>();
};

DefaultSink& defaultSinkStorage() {
    // Never destroyed: threads may still log while static objects are torn down at exit.
    static DefaultSink* storage = new DefaultSink;
    return *storage;
}

}  // namespace

// Returns a shared owner, not a reference: a sink replaced while another thread is writing to it
// lives until that write ends, and the storage mutex is not held meanwhile.
std::shared_ptr<LogSink> defaultLogSink() {
    auto& storage = defaultSinkStorage();
    std::lock_guard guard(storage.mutex);
    return storage.sink;
}

void setDefaultLogSink(std::shared_ptr<LogSink> sink) {
    // Null selects a fresh stderr sink, so the stored pointer is never null and log() can use it
    // unchecked.
    if (!sink) sink = std::make_shared<StderrLogSink>();
    auto& storage = defaultSinkStorage();
    std::lock_guard guard(storage.mutex);
    // After the swap the parameter holds the old sink. It is released after the guard, so a sink
    // destructor that itself logs does not meet a locked mutex.
    storage.sink.swap(sink);
}

void log(LogLevel level, std::string_view subsystem, std::string_view category, std::string_view message) {
    defaultLogSink()->write(level, subsystem, category, message);
}

void logDeferred(LogLevel level, std::string_view subsystem, std::string_view category, DeferredLogMessage message) {
    defaultLogSink()->writeDeferred(level, subsystem, category, std::move(message));
}

}  // namespace corvagate::platform

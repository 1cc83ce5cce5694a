/*
 * Turns log messages into single UTC-stamped lines and writes them to a file descriptor, through a
 * process-wide sink that can be replaced while threads are logging. A call to log copies the
 * current sink pointer under one mutex and writes with that mutex released; StderrLogSink builds
 * its line first and takes its own mutex for the output alone. Subsystem, category and message are
 * escaped on the way, so one record stays one line.
 */
#include "platform/LogSink.hpp"
#include "platform/LogLine.hpp"

#include <cerrno>
#include <cstdio>
#include <ctime>

namespace corvagate::platform {

// Bytes from plainFrom up to the current one are pending; they are appended when a control
// character turns up, and the tail after the loop. For a, newline, b the loop stops at index 1,
// appends a and the two characters \n, and sets plainFrom to 2; the tail then adds b.
std::string escapeControlCharacters(std::string_view text) {
    std::string result;
    result.reserve(text.size());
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
            // Steps over the second byte, so plainFrom lands after the pair and that byte is not
            // copied raw.
            ++i;
        } else {
            escapeCodePoint(byte);
        }
        plainFrom = i + 1;
    }
    result.append(text, plainFrom, text.size() - plainFrom);
    return result;
}

std::string formatLogRecord(const LogRecord& record) {
    std::string line(rawValue(record.level));
    line += ' ';
    line += escapeControlCharacters(record.subsystem);
    line += ' ';
    line += escapeControlCharacters(record.category);
    line += ": ";
    line += escapeControlCharacters(record.message);
    return line;
}

std::string formatLogTime(Timestamp time) {
    using namespace std::chrono;
    // Rounding down keeps the fraction within 0 to 999 before 1970 too: -1 ms becomes second -1
    // plus 999 ms, printed as 1969-12-31T23:59:59.999Z.
    const auto milliseconds = floor<std::chrono::milliseconds>(time.time_since_epoch());
    const auto seconds = floor<std::chrono::seconds>(milliseconds);
    const std::time_t whole = static_cast<std::time_t>(seconds.count());
    std::tm parts{};
    ::gmtime_r(&whole, &parts);
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec,
                  static_cast<int>((milliseconds - seconds).count()));
    return buffer;
}

StderrLogSink::StderrLogSink(const Clock& clock, int fileDescriptor) : clock_(clock), fileDescriptor_(fileDescriptor) {}

std::string formatLogLine(Timestamp time, LogLevel level, std::string_view subsystem, std::string_view category,
                          std::string_view message) {
    std::string line = formatLogTime(time);
    line += ' ';
    line += formatLogRecord({level, std::string(subsystem), std::string(category), std::string(message)});
    line += '\n';
    return line;
}

// A short write carries on from the first unwritten byte, and an interrupted one is repeated. Any
// other error gives up silently, so the rest of the line is lost.
void writeLogBytes(int fileDescriptor, std::string_view bytes) {
    const char* data = bytes.data();
    std::size_t remaining = bytes.size();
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
        // Held across the whole write loop: a line may need several write calls, and another
        // thread's line could otherwise land between them.
        std::lock_guard guard(mutex_);
        writeLogBytes(fileDescriptor_, line);
    } catch (...) {
        // A log line that cannot be built (out of memory) is dropped rather than ending the caller.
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

// Returns a shared pointer of the caller's own, so a sink that is replaced during a write lives
// until that write ends.
std::shared_ptr<LogSink> defaultLogSink() {
    auto& storage = defaultSinkStorage();
    std::lock_guard guard(storage.mutex);
    return storage.sink;
}

void setDefaultLogSink(std::shared_ptr<LogSink> sink) {
    if (!sink) sink = std::make_shared<StderrLogSink>();
    auto& storage = defaultSinkStorage();
    std::lock_guard guard(storage.mutex);
    // The old sink moves into the parameter, which outlives the guard, so its destructor never
    // runs with the mutex held.
    storage.sink.swap(sink);
}

void log(LogLevel level, std::string_view subsystem, std::string_view category, std::string_view message) {
    defaultLogSink()->write(level, subsystem, category, message);
}

}  // namespace corvagate::platform

#pragma once

// A log sink for a program that logs on every flow: lines are formatted as StderrLogSink formats
// them, gathered in memory and written together, at most `flushInterval` after the first of them,
// in one write(2) (or as soon as the buffer grows past its bound). The writing is the sink's own
// thread's, so a flow's thread never waits for the file; only when the file takes the lines far
// slower than they come (the buffer past `writerBound`) does a writer write them itself. An error
// line is written at once, with whatever is waiting before it. Like the unified log it stands in
// for, routine lines reach the file shortly after they are made; a program that ends calls flush()
// first. Lines of concurrent writers never interleave. A deferred message is made by the thread that
// writes its line (normally the sink's own), in its place among the lines: off the logging thread.
// The sink's thread runs in the background (BackgroundThread) unless more than `behindBound` waits.

#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/base/BackgroundThread.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/LogSink.hpp"

namespace corvagate::platform {

class BufferedLogSink final : public LogSink {
public:
    static constexpr Duration defaultFlushInterval = std::chrono::milliseconds(100);
    static constexpr std::size_t bufferBound = 64 * 1024;
    static constexpr std::size_t behindBound = 4 * bufferBound;
    static constexpr std::size_t writerBound = 16 * bufferBound;

    explicit BufferedLogSink(int fileDescriptor = STDERR_FILENO, Duration flushInterval = defaultFlushInterval,
                             const Clock& clock = SystemClock::shared());
    BufferedLogSink(const BufferedLogSink&) = delete;
    BufferedLogSink& operator=(const BufferedLogSink&) = delete;
    // Writes what is waiting.
    ~BufferedLogSink() override;

    void write(LogLevel level, std::string_view subsystem, std::string_view category,
               std::string_view message) override;
    void writeDeferred(LogLevel level, std::string_view subsystem, std::string_view category,
                       DeferredLogMessage message) override;
    // Writes what is waiting now.
    void flush();

private:
    // A line of the buffer whose message is made when it is written: its head stands at `head`,
    // its line feed at `end`.
    struct DeferredLine {
        std::size_t head;
        std::size_t end;
        DeferredLogMessage message;
    };

    // After a line was added to the buffer, which held `before` bytes: written at once or handed to
    // the flusher as the line's level and the buffer's size ask.
    void placed(std::unique_lock<std::mutex>& lock, LogLevel level, std::size_t before);
    void writeOut(std::unique_lock<std::mutex>& lock);
    // writing_ with the deferred lines' messages made, into composed_.
    void compose();
    void flushLoop();

    int fileDescriptor_;
    Duration flushInterval_;
    const Clock& clock_;
    std::mutex mutex_;
    std::condition_variable waiting_;
    std::string buffer_;                         // guarded by mutex_
    std::vector<DeferredLine> deferred_;         // guarded by mutex_, in buffer_ order
    std::string writing_;                        // guarded by writeMutex_
    std::vector<DeferredLine> writingDeferred_;  // guarded by writeMutex_
    std::string composed_;                       // guarded by writeMutex_
    std::string message_;                        // guarded by writeMutex_
    bool stopping_ = false;
    std::mutex writeMutex_;        // one write(2) at a time, in the order the lines were made
    BackgroundThread background_;  // the flusher's
    std::thread flusher_;
};

}  // namespace corvagate::platform

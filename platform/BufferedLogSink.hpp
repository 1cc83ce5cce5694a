#pragma once

// A log sink for a program that logs on every flow: lines are formatted as StderrLogSink formats
// them, gathered in memory and written together, at most `flushInterval` after the first of them,
// in one write(2) (or as soon as the buffer grows past its bound). The writing is the sink's own
// thread's, so a flow's thread never waits for the file; only when the file takes the lines far
// slower than they come (the buffer past `writerBound`) does a writer write them itself. An error
// line is written at once, with whatever is waiting before it. Like the unified log it stands in
// for, routine lines reach the file shortly after they are made; a program that ends calls flush()
// first. Lines of concurrent writers never interleave.

#include <unistd.h>

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "platform/Clock.hpp"
#include "platform/LogSink.hpp"

namespace corvagate::platform {

class BufferedLogSink final : public LogSink {
public:
    static constexpr Duration defaultFlushInterval = std::chrono::milliseconds(100);
    static constexpr std::size_t bufferBound = 64 * 1024;
    static constexpr std::size_t writerBound = 16 * bufferBound;

    explicit BufferedLogSink(int fileDescriptor = STDERR_FILENO, Duration flushInterval = defaultFlushInterval,
                             const Clock& clock = SystemClock::shared());
    BufferedLogSink(const BufferedLogSink&) = delete;
    BufferedLogSink& operator=(const BufferedLogSink&) = delete;
    // Writes what is waiting.
    ~BufferedLogSink() override;

    void write(LogLevel level, std::string_view subsystem, std::string_view category,
               std::string_view message) override;
    // Writes what is waiting now.
    void flush();

private:
    void writeOut(std::unique_lock<std::mutex>& lock);
    void flushLoop();

    int fileDescriptor_;
    Duration flushInterval_;
    const Clock& clock_;
    std::mutex mutex_;
    std::condition_variable waiting_;
    std::string buffer_;   // guarded by mutex_
    std::string writing_;  // guarded by writeMutex_
    bool stopping_ = false;
    std::mutex writeMutex_;  // one write(2) at a time, in the order the lines were made
    std::thread flusher_;
};

}  // namespace corvagate::platform

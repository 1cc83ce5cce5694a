#include "platform/BufferedLogSink.hpp"

#include <utility>

#include "platform/LogLine.hpp"

namespace corvagate::platform {

BufferedLogSink::BufferedLogSink(int fileDescriptor, Duration flushInterval, const Clock& clock)
    : fileDescriptor_(fileDescriptor), flushInterval_(flushInterval), clock_(clock) {
    flusher_ = std::thread([this] { flushLoop(); });
}

BufferedLogSink::~BufferedLogSink() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    waiting_.notify_all();
    flusher_.join();
    flush();
}

void BufferedLogSink::write(LogLevel level, std::string_view subsystem, std::string_view category,
                            std::string_view message) {
    try {
        // Made outside the lock, in a buffer the thread keeps: a flow's thread logs on every flow.
        thread_local std::string line;
        if (line.capacity() > bufferBound) line = std::string();  // the room of a rare long line is not kept
        line.clear();
        appendLogLine(line, clock_.now(), level, subsystem, category, message);
        std::unique_lock lock(mutex_);
        const std::size_t before = buffer_.size();
        buffer_ += line;
        if (level == LogLevel::error || buffer_.size() >= writerBound) {
            writeOut(lock);
        } else if (before == 0 || (before < bufferBound && buffer_.size() >= bufferBound)) {
            // The flusher writes a full buffer: a flow's thread does not wait for the file.
            lock.unlock();
            waiting_.notify_one();
        }
    } catch (...) {
        // A log line that cannot be built (out of memory) is dropped rather than ending the caller.
    }
}

void BufferedLogSink::flush() {
    std::unique_lock lock(mutex_);
    writeOut(lock);
}

void BufferedLogSink::writeOut(std::unique_lock<std::mutex>& lock) {
    // Taken before the lines leave the buffer, so that writes go out in the order of their lines.
    std::lock_guard writing(writeMutex_);
    writing_.clear();
    writing_.swap(buffer_);
    lock.unlock();
    writeLogBytes(fileDescriptor_, writing_);
}

void BufferedLogSink::flushLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        waiting_.wait(lock, [this] { return stopping_ || !buffer_.empty(); });
        if (stopping_) return;
        // The first line waiting is written at most an interval after it came, or once the
        // buffer is full.
        waiting_.wait_for(lock, flushInterval_, [this] { return stopping_ || buffer_.size() >= bufferBound; });
        writeOut(lock);
        lock.lock();
    }
}

}  // namespace corvagate::platform

#include "platform/base/BufferedLogSink.hpp"

#include <utility>

#include "platform/base/LogLine.hpp"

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
    background_.fallenBehind();  // so that the program's end does not wait for a busy machine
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
        placed(lock, level, before);
    } catch (...) {
        // A log line that cannot be built (out of memory) is dropped rather than ending the caller.
    }
}

void BufferedLogSink::writeDeferred(LogLevel level, std::string_view subsystem, std::string_view category,
                                    DeferredLogMessage message) {
    try {
        thread_local std::string head;
        head.clear();
        appendLogLineHead(head, clock_.now(), level, subsystem, category);
        std::unique_lock lock(mutex_);
        const std::size_t before = buffer_.size();
        buffer_ += head;
        buffer_ += '\n';
        try {
            deferred_.push_back(DeferredLine{before, before + head.size(), std::move(message)});
        } catch (...) {
            buffer_.resize(before);
            throw;
        }
        placed(lock, level, before);
    } catch (...) {
        // Dropped, as a line that cannot be built.
    }
}

void BufferedLogSink::placed(std::unique_lock<std::mutex>& lock, LogLevel level, std::size_t before) {
    if (level == LogLevel::error || buffer_.size() >= writerBound) {
        writeOut(lock);
    } else if (before == 0 || (before < bufferBound && buffer_.size() >= bufferBound)) {
        // The flusher writes a full buffer: a flow's thread does not wait for the file.
        lock.unlock();
        waiting_.notify_one();
    } else if (before < behindBound && buffer_.size() >= behindBound) {
        // A machine busy with other work has left the flusher no processor for several buffers.
        lock.unlock();
        background_.fallenBehind();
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
    writingDeferred_.clear();
    writingDeferred_.swap(deferred_);
    lock.unlock();
    if (writingDeferred_.empty()) {
        writeLogBytes(fileDescriptor_, writing_);
        return;
    }
    compose();
    // What the messages held goes now, on the writing thread.
    writingDeferred_.clear();
    writeLogBytes(fileDescriptor_, composed_);
}

void BufferedLogSink::compose() {
    composed_.clear();
    std::size_t from = 0;
    for (DeferredLine& line : writingDeferred_) {
        bool made = false;
        message_.clear();
        try {
            made = line.message(message_);
        } catch (...) {
            // A message that cannot be made leaves no line, as a line that cannot be built.
        }
        if (made) {
            composed_.append(writing_, from, line.end - from);
            appendEscapedLogText(composed_, message_);
            from = line.end;  // its line feed comes with the next run
        } else {
            composed_.append(writing_, from, line.head - from);
            from = line.end + 1;
        }
    }
    composed_.append(writing_, from, std::string::npos);
    // The room of a rare burst is not kept.
    if (message_.capacity() > bufferBound) message_ = std::string();
}

void BufferedLogSink::flushLoop() {
    background_.enter();
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        waiting_.wait(lock, [this] { return stopping_ || !buffer_.empty(); });
        if (stopping_) return;
        // The first line waiting is written at most an interval after it came, or once the
        // buffer is full.
        waiting_.wait_for(lock, flushInterval_, [this] { return stopping_ || buffer_.size() >= bufferBound; });
        writeOut(lock);
        background_.caughtUp();
        lock.lock();
    }
}

}  // namespace corvagate::platform

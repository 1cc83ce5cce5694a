#pragma once

// Internal to the platform module (not for other modules): the queue operations on an Asio
// io_context that exactly one thread runs, shared by AsioSerialQueue and MainRunLoop.

#include <string>

#include <asio/io_context.hpp>

#include "platform/base/Executor.hpp"

namespace corvagate::platform::detail {

class AsioExecution {
public:
    AsioExecution(asio::io_context& io, std::string label) : io_(io), label_(std::move(label)) {}

    void async(Task task);
    void asyncAfter(Duration delay, Task task);
    // Queues the task and waits for it; the caller has made sure it is not on the queue's thread.
    void syncFromOutside(Task task);
    RepeatingTimer scheduleRepeating(Duration firstFire, Duration interval, Task task);

    const std::string& label() const { return label_; }

    // Runs the io_context on the calling thread until it is stopped.
    void runUntilStopped();

private:
    struct Repeating;
    void arm(const std::shared_ptr<Repeating>& repeating);

    asio::io_context& io_;
    std::string label_;
};

}  // namespace corvagate::platform::detail

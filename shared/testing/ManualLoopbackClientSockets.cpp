/*
 * Makes the callback-based fake network look like a blocking socket. Each operation starts on the
 * network with a callback that fills a local result, and waitFor then runs the queue and moves the
 * clock until that result is there. The connection from connect is kept for sendAll and
 * receiveSome, and is closed by abort or the destructor.
 */
#include "testing/ManualLoopbackClientSockets.hpp"

#include <optional>
#include <string>
#include <utility>

namespace corvagate::platform {

namespace {

std::error_code cancelled() { return std::make_error_code(std::errc::operation_canceled); }

class ManualLoopbackClientSocket final : public LoopbackClientSocket {
public:
    ManualLoopbackClientSocket(FakeLoopbackNetwork& network, ManualExecutor& queue, ManualClock& clock,
                               MonotonicTime deadline)
        : network_(network), queue_(queue), clock_(clock), deadline_(deadline) {}
    ~ManualLoopbackClientSocket() override {
        if (connection_) connection_->close();
    }
    ManualLoopbackClientSocket(const ManualLoopbackClientSocket&) = delete;
    ManualLoopbackClientSocket& operator=(const ManualLoopbackClientSocket&) = delete;

    std::error_code connect(const InetSocketAddress& address) override {
        if (aborted_) return cancelled();
        // Empty means still waiting; a success also fills it, with an error code of zero, so
        // waitFor tests for presence and not for an error.
        std::optional<std::error_code> result;
        // An error returned directly ends the call without waiting; otherwise the outcome comes
        // through the callback.
        if (const auto error = network_.connect(
                address, deadline_, [&](std::error_code connectError, std::shared_ptr<LoopbackConnection> connection) {
                    connection_ = std::move(connection);
                    result = connectError;
                })) {
            return error;
        }
        return waitFor(result);
    }

    std::error_code sendAll(std::string_view bytes) override {
        if (aborted_ || !connection_) return cancelled();
        std::optional<std::error_code> result;
        connection_->writeAll(std::string(bytes), [&](std::error_code error) { result = error; });
        return waitFor(result);
    }

    std::error_code receiveSome(std::size_t maximum, std::string& bytes) override {
        // Cleared first, so a call that fails early does not leave the bytes of an earlier read.
        bytes.clear();
        if (aborted_ || !connection_) return cancelled();
        std::optional<std::error_code> result;
        connection_->readSome(maximum, [&](std::error_code error, std::string received) {
            bytes = std::move(received);
            result = error;
        });
        return waitFor(result);
    }

    void abort() override {
        // The flag is never reset, so later calls return operation_canceled without touching the
        // network.
        aborted_ = true;
        if (connection_) connection_->close();
    }

private:
    // Lets the fake network's time pass until the operation completes.
    std::error_code waitFor(const std::optional<std::error_code>& result) {
        while (true) {
            // Work due now runs before time moves, so an operation it completes costs no time. If
            // the next item is due at 5s and the clock is at 2s, the clock jumps to 5s and the
            // loop runs that item.
            queue_.runReady();
            if (result) return *result;
            // The connection's deadline is always due at some time, so this ends.
            const auto next = queue_.nextDueTime();
            if (!next) return std::make_error_code(std::errc::timed_out);
            clock_.advanceTo(*next);
        }
    }

    FakeLoopbackNetwork& network_;
    ManualExecutor& queue_;
    ManualClock& clock_;
    MonotonicTime deadline_;
    std::shared_ptr<LoopbackConnection> connection_;
    bool aborted_ = false;
};

}  // namespace

std::unique_ptr<LoopbackClientSocket> ManualLoopbackClientSockets::open(MonotonicTime deadline,
                                                                        std::error_code& error) {
    // Opening does not fail here; the deadline is only stored, and goes to the network at connect.
    error.clear();
    return std::make_unique<ManualLoopbackClientSocket>(network_, queue_, clock_, deadline);
}

}  // namespace corvagate::platform

/*
 * Runs argument-area reads on worker threads and gives each caller a Read to poll. start() takes a
 * share under the mutex and queues a job, which fills the Read, marks it ended, returns the share
 * and calls `ended`. The job captures counts_, not `this`, so it can outlive the object.
 */
#include "process-observer-extension/ExecArgumentReads.hpp"

#include <utility>

namespace corvagate {

namespace {

// The first call's `threads` sizes the pool; later calls get the same pool whatever they pass.
platform::WorkerThreads& programReaders(std::size_t threads) {
    // Never destroyed: its destructor would wait for a read that may never end.
    static auto* const readers = new platform::OnDemandWorkerThreads(platform::OnDemandWorkerThreads::Options{threads});
    return *readers;
}

}  // namespace

ExecArgumentReads::ExecArgumentReads(Options options)
    : options_(std::move(options)),
      counts_(std::make_shared<Counts>(
          platform::ReaderShares::Limits{options_.readLimit, options_.readLimitPerUser, options_.reservedReads})) {
    if (options_.readers == nullptr) options_.readers = &programReaders(options_.readLimit);
}

std::shared_ptr<const ExecArgumentReads::Read> ExecArgumentReads::start(
    std::uint32_t user, std::shared_ptr<const platform::EndpointSecurityArgumentArea> area, std::size_t sizeCap,
    std::function<void()> ended) {
    const std::optional<std::uint32_t> desktopUser = options_.desktopUser ? options_.desktopUser() : std::nullopt;
    {
        std::lock_guard guard(counts_->mutex);
        if (!counts_->shares.take(user, desktopUser)) return nullptr;
    }
    auto read = std::make_shared<Read>();
    options_.readers->run([counts = counts_, read, user, area = std::move(area), sizeCap, ended = std::move(ended)] {
        try {
            read->commandLine_ = area->read(sizeCap);
        } catch (...) {
            // A read that fails finds nothing; it still ends.
        }
        // Pairs with the acquire in Read::ended(): who sees true also sees commandLine_ written.
        read->ended_.store(true, std::memory_order_release);
        {
            std::lock_guard guard(counts->mutex);
            counts->shares.release(user);
        }
        // Called last, so a start() made from the callback finds this share free.
        if (ended) ended();
    });
    return read;
}

}  // namespace corvagate

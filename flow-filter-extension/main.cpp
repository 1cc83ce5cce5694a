// com.tovrel.CorvaGate.FlowFilterExtension: runs as root, decides every new TCP and UDP connection
// of the machine through netfilter's queue with the one flow filter provider, and keeps
// "FlowFilterMonitorSnapshot.json" in the shared container. It follows "enabled" in its
// configuration file: while that is false it keeps running without filtering anything. SIGTERM and
// SIGINT stop the filter and remove its chains. One instance at a time: a second one refuses to
// start rather than fight over the queue.

#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "flow-filter-extension/CorvaGateFlowFilterProvider.hpp"
#include "platform/base/BufferedLogSink.hpp"
#include "platform/base/FileLock.hpp"
#include "platform/base/MainRunLoop.hpp"
#include "platform/netfilter/LinuxNetworkFilterHost.hpp"
#include "support-diagnostics/CorvaGateLogger.hpp"

namespace {

constexpr std::string_view runDirectory = "/run/corvagate";
constexpr std::string_view lockFileName = "com.tovrel.CorvaGate.FlowFilterExtension.lock";

}  // namespace

int main() {
    using namespace corvagate;
    // One allocator arena for the whole program, set before any thread starts. A rule version is
    // decoded and compiled on whichever thread takes the first flow after a replacement, and an
    // arena per thread keeps the free memory of the versions it built for that thread alone: at
    // 100,000 rules this leaves the filter 6-7 MB smaller, with flows no slower.
    ::mallopt(M_ARENA_MAX, 1);
    // Every flow logs: its lines are written together, shortly after they are made, rather than with
    // a write each; errors go out at once.
    const auto logSink = std::make_shared<platform::BufferedLogSink>();
    platform::setDefaultLogSink(logSink);
    struct FlushAtExit {
        std::shared_ptr<platform::BufferedLogSink> sink;
        ~FlushAtExit() { sink->flush(); }
    } flushAtExit{logSink};
    const Logger logger = CorvaGateLogger::logger(CorvaGateLogCategory::flowFilter);
    try {
        if (::mkdir(std::string(runDirectory).c_str(), 0755) != 0 && errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(), std::string(runDirectory));
        }
        std::error_code lockError;
        auto lock =
            platform::FileLock::acquireExclusive(std::filesystem::path(runDirectory) / lockFileName, false, lockError);
        if (!lock) {
            if (lockError == std::errc::operation_would_block) {
                logger.error("Another flow filter extension is already running; this one does not start.");
            } else {
                logger.error("Unable to take the flow filter extension's lock: " + lockError.message());
            }
            return 1;
        }

        platform::MainRunLoop mainLoop;
        mainLoop.stopOnSignals({SIGTERM, SIGINT});

        platform::LinuxNetworkFilterHost::Options options;
        options.diagnostics = [logger](platform::LogLevel level, std::string_view message) {
            logger.log(level, message);
        };
        platform::LinuxNetworkFilterHost host(std::move(options));

        std::atomic<bool> startFailed{false};
        host.start(
            [](platform::NetworkFilterProviderServices& services) {
                return std::make_unique<CorvaGateFlowFilterProvider>(services);
            },
            [&](std::optional<platform::NetworkFilterError> error) {
                if (!error) return;
                if (error->code == platform::NetworkFilterError::Code::disabled) {
                    logger.notice("The filter configuration disables the filter; it starts once it is enabled.");
                    return;
                }
                logger.error("The flow filter did not start: " + error->localizedDescription);
                startFailed = true;
                mainLoop.stop();
            });
        mainLoop.run();
        if (startFailed) return 1;
        host.stop(platform::NetworkFilterStopReason::userInitiated);
    } catch (const std::exception& error) {
        logger.error(std::string("The flow filter stopped: ") + error.what());
        return 1;
    }
    return 0;
}

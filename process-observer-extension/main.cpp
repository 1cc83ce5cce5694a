// com.tovrel.CorvaGate.ProcessObserverExtension: runs as root, follows every process's fork, exec
// and exit, and keeps "ProcessGraphSnapshot.json" in the shared container current. SIGTERM and
// SIGINT end it cleanly.

#include <csignal>
#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/MainRunLoop.hpp"
#include "platform/base/SystemServices.hpp"
#include "platform/process/EndpointSecurity.hpp"
#include "process-observer-extension/CorvaGateProcessObserverService.hpp"
#include "support-diagnostics/CorvaGateLogger.hpp"

int main(int argc, char** argv) {
    using namespace corvagate;
    const Logger logger = CorvaGateLogger::logger(CorvaGateLogCategory::processObserver);
    try {
        platform::MainRunLoop mainLoop;
        mainLoop.stopOnSignals({SIGTERM, SIGINT});

        platform::LinuxEndpointSecurity::Options options;
        // The service's handler only hands each event to its work queue.
        options.deliverOnReceivingThread = true;
        // The service reads what must be read of a process's memory on readers of its own.
        options.leavesArgumentReadsToHandler = true;
        options.diagnostics = [logger](platform::LogLevel level, std::string_view message) {
            logger.log(level, message);
        };
        platform::LinuxEndpointSecurity endpointSecurity(std::move(options));

        platform::SystemServices services(argc, argv);
        CorvaGateProcessObserverService service(endpointSecurity,
                                                CorvaGateProcessObserverService::environmentFor(services));
        service.start();
        mainLoop.run();
        // Leaving the scope tears the service down: unsubscribe, then delete the client.
    } catch (const std::exception& error) {
        logger.error(std::string("The process observer stopped: ") + error.what());
        return 1;
    }
    return 0;
}

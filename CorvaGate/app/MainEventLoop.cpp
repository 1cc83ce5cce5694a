/*
 * Installs the signal handler before it enters the Qt loop, then destroys the two objects it was
 * given in a fixed order and returns the status the loop ended with.
 */
#include "CorvaGate/app/MainEventLoop.hpp"

#include <utility>

#include <QCoreApplication>

#include "CorvaGate/app/CorvaGateApp.hpp"
#include "CorvaGate/app/CorvaGateScenes.hpp"
#include "platform/main-thread/QtTerminationSignals.hpp"
#include "support-diagnostics/CorvaGateLogger.hpp"

namespace corvagate {

int runMainEventLoop(std::unique_ptr<CorvaGateScenes> scenes, std::unique_ptr<CorvaGateApp> app) {
    platform::handleTerminationSignals(QCoreApplication::instance(), [](int) {
        CorvaGateLogger::logger(CorvaGateLogCategory::app).notice("Shutting down CorvaGate.");
        QCoreApplication::exit(0);
    });
    const int status = QCoreApplication::exec();
    // Reset by hand, because the order in which by-value parameters are destroyed is not fixed by
    // the language.
    scenes.reset();
    app.reset();
    return status;
}

}  // namespace corvagate

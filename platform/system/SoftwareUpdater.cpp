/*
 * Turns calls on the updater into log lines and keeps two flags. Neither flag sets off any work:
 * started_ changes the wording of a manual check, and automaticallyChecks_ is stored, logged and
 * handed back.
 */
#include "platform/system/SoftwareUpdater.hpp"

#include <string>

#include "platform/base/LogSink.hpp"

namespace corvagate::platform {

namespace {

void logUpdater(const std::string& message) {
    log(LogLevel::defaultLevel, "com.tovrel.CorvaGate", "app",
        std::string(SoftwareUpdater::displayName) + ": " + message);
}

}  // namespace

void LoggingSoftwareUpdater::start() {
    started_ = true;
    logUpdater("started; this build downloads no updates. automaticChecks=" +
               std::string(automaticallyChecks_ ? "true" : "false"));
}

void LoggingSoftwareUpdater::setAutomaticallyChecks(bool enabled) {
    automaticallyChecks_ = enabled;
    logUpdater("automatic checks " + std::string(enabled ? "on" : "off") + ".");
}

// A check asked before start() is not refused; its log line says so.
void LoggingSoftwareUpdater::checkForUpdates() {
    logUpdater(std::string("manual check asked") + (started_ ? "" : " of an updater that was not started") +
               "; this build downloads no updates.");
}

}  // namespace corvagate::platform

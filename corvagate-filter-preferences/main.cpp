// corvagate-filter-preferences: the root helper that the system bus starts on demand to load and
// save the content filter's configuration for the main application (FilterPreferencesHelper.hpp).
// It talks to the bus that started it, else to the system bus, and exits after 30 s without a call.
//
//   corvagate-filter-preferences [--configuration PATH]

#include <QCoreApplication>
#include <QDBusConnection>
#include <QString>
#include <QStringList>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "corvagate-filter-preferences/FilterPreferencesHelper.hpp"
#include "support-diagnostics/CorvaGateLogger.hpp"

int main(int argc, char** argv) {
    using namespace corvagate;
    QCoreApplication application(argc, argv);
    const Logger logger = CorvaGateLogger::logger(CorvaGateLogCategory::tools);

    FilterPreferencesHelper::Options options;
    const QStringList arguments = QCoreApplication::arguments();
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        if (arguments[i] == "--configuration" && i + 1 < arguments.size()) {
            options.configurationPath = arguments[++i].toStdString();
        } else {
            std::fprintf(stderr, "usage: corvagate-filter-preferences [--configuration PATH]\n");
            return 2;
        }
    }
    FilterPreferencesHelper* served = nullptr;
    options.onIdle = [&served] { served->leave([] { QCoreApplication::quit(); }); };

    const char* starter = std::getenv("DBUS_STARTER_ADDRESS");
    QDBusConnection bus = starter != nullptr && *starter != '\0'
                              ? QDBusConnection::connectToBus(QString::fromUtf8(starter), QStringLiteral("starter"))
                              : QDBusConnection::systemBus();
    FilterPreferencesHelper helper(bus, options);
    served = &helper;
    QString error;
    if (!helper.publish(error)) {
        logger.error("The filter preferences helper cannot serve: " + error.toStdString());
        return 1;
    }
    return QCoreApplication::exec();
}

/*
 * Creates the Qt application first, since the bus needs it, then returns runExtensionControl's
 * result as the exit status.
 */
#include <iostream>
#include <string>
#include <vector>

#include <QCoreApplication>
#include <QDBusConnection>

#include "corvagate-extctl/ExtensionControl.hpp"

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return corvagate::runExtensionControl(arguments, QDBusConnection::systemBus(), std::cout, std::cerr);
}

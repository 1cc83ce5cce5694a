#pragma once

// SIGTERM, SIGINT and SIGHUP as an event of the Qt event loop: the handler runs there, on the main
// thread, where a program can take down what it published before it exits. The signal handler
// itself only writes a byte to a socket pair.

#include <functional>

class QObject;

namespace corvagate::platform {

// Once per process. The handler is called on the event loop for each signal that arrives; `parent`
// owns the notifier. False when the socket pair could not be made (the signals then keep their
// default action).
bool handleTerminationSignals(QObject* parent, std::function<void(int signal)> handler);

}  // namespace corvagate::platform

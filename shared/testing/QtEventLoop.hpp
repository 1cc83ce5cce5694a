#pragma once

// A Qt event loop for tests of code that lives on the Qt main thread (D-Bus replies, the Qt main
// executor), without a window system.

#include <cstdlib>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>

#include "testing/GenerousWait.hpp"

namespace corvagate::platform {

// The process's one application object; made on first use, on the calling thread, and kept.
inline void ensureCoreApplication() {
    if (QCoreApplication::instance() != nullptr) return;
    static int argc = 1;
    static char name[] = "corvagate_tests";
    static char* argv[] = {name, nullptr};
    new QCoreApplication(argc, argv);
}

// Runs the event loop until the condition holds; the bound only stops a broken test from hanging,
// it decides nothing.
template <class Condition>
bool runEventsUntil(Condition condition) {
    QEventLoop loop;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (condition()) loop.quit();
    });
    QTimer::singleShot(generousWait, &loop, &QEventLoop::quit);
    poll.start(1);
    if (!condition()) loop.exec();
    return condition();
}

}  // namespace corvagate::platform

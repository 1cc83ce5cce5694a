/*
 * Carries each signal's number as one byte from the signal handler, through a socket pair, to a
 * notifier on the event loop.
 */
#include "platform/main-thread/QtTerminationSignals.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <utility>

#include <QObject>
#include <QSocketNotifier>

namespace corvagate::platform {

namespace {

// Global because a signal handler is passed nothing but the signal's number.
std::array<int, 2> signalPipe{-1, -1};

void onSignal(int signal) {
    const char byte = static_cast<char>(signal);
    [[maybe_unused]] const auto written = ::write(signalPipe[1], &byte, 1);
}

}  // namespace

bool handleTerminationSignals(QObject* parent, std::function<void(int signal)> handler) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, signalPipe.data()) != 0) return false;
    auto* notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, parent);
    QObject::connect(notifier, &QSocketNotifier::activated, parent, [handler = std::move(handler)] {
        char byte = 0;
        // Takes one byte per activation; the notifier fires again while more are waiting, so
        // signals arriving together are handled one by one.
        if (::read(signalPipe[0], &byte, 1) == 1) handler(static_cast<int>(byte));
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // Installed last, once the sockets and the notifier that onSignal relies on exist.
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
    return true;
}

}  // namespace corvagate::platform

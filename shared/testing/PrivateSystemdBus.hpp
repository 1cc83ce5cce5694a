#pragma once

// A private D-Bus bus with a scripted systemd manager on it, for tests of what speaks to systemd:
// a dbus-daemon of its own and python-dbusmock running shared/testing/dbusmock/corvagate_systemd.py.
// Nothing touches the machine's system bus. Both programs stop with the object, or with the test
// process. With CORVAGATE_SYSTEMD_MOCK_LOG=<file> in the environment the mock logs every call there.
//
// The mock is scripted through its org.freedesktop.DBus.Mock interface (see the template's header):
//   bus.mock("AddExtensionUnit", {name, "1.0/42", "enabled", "active"});

#include <sys/types.h>

#include <optional>
#include <string>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantList>

namespace corvagate::platform {

class PrivateSystemdBus {
public:
    // Why the bus cannot be had here (dbus-daemon or python3-dbusmock missing); nothing when it can.
    static std::optional<std::string> unavailableReason();

    // Starts both programs and waits until the manager is on the bus; throws std::runtime_error when
    // that fails. Needs a QCoreApplication.
    PrivateSystemdBus();
    ~PrivateSystemdBus();
    PrivateSystemdBus(const PrivateSystemdBus&) = delete;
    PrivateSystemdBus& operator=(const PrivateSystemdBus&) = delete;

    const std::string& address() const { return address_; }
    QDBusConnection connection() const;

    // Calls a method of the mock interface and waits for its answer; throws std::runtime_error on an
    // error reply.
    QDBusMessage mock(const QString& method, const QVariantList& arguments = {}) const;

private:
    void shutDown();

    pid_t daemon_ = -1;
    pid_t manager_ = -1;
    std::string address_;
    QString connectionName_;
};

}  // namespace corvagate::platform

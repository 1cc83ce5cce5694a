#pragma once

// A private D-Bus bus with a scripted systemd manager on it, for tests of what speaks to systemd:
// a dbus-daemon of its own and python-dbusmock running shared/testing/dbusmock/corvagate_systemd.py.
// Nothing touches the machine's system bus. Both programs stop with the object, or with the test
// process. With CORVAGATE_SYSTEMD_MOCK_LOG=<file> in the environment the mock logs every call there.
//
// The mock is scripted through its org.freedesktop.DBus.Mock interface (see the template's header):
//   bus.mock("AddExtensionUnit", {name, "1.0/42", "enabled", "active"});
//
// Given bus policies or service folders, the bus stands in for the system bus itself: nobody owns a
// name unless a policy lets them (the mocked services of org.freedesktop excepted), the policies are
// included as system.d's are, and the bus starts the services of the folders on demand, as it
// starts a D-Bus-activated helper. More of python-dbusmock's templates (polkitd, for example) run
// on it with startTemplate().

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QVariantList>

#include "testing/TemporaryDirectory.hpp"

namespace corvagate::platform {

class PrivateSystemdBus {
public:
    // Why the bus cannot be had here (dbus-daemon or python3-dbusmock missing); nothing when it can.
    static std::optional<std::string> unavailableReason();

    struct Options {
        // Bus policy files, included as the system bus includes system.d's.
        std::vector<std::filesystem::path> policyFiles;
        // Folders of services the bus starts on demand (".service" files).
        std::vector<std::filesystem::path> serviceDirectories;
        // Other users' programs may connect too, as to the system bus.
        bool otherUsersMayConnect = false;
    };

    // Starts both programs and waits until the manager is on the bus; throws std::runtime_error when
    // that fails. Needs a QCoreApplication.
    PrivateSystemdBus() : PrivateSystemdBus(Options{}) {}
    explicit PrivateSystemdBus(const Options& options);
    ~PrivateSystemdBus();
    PrivateSystemdBus(const PrivateSystemdBus&) = delete;
    PrivateSystemdBus& operator=(const PrivateSystemdBus&) = delete;

    const std::string& address() const { return address_; }
    QDBusConnection connection() const;

    // Calls a method of the mock interface and waits for its answer; throws std::runtime_error on an
    // error reply.
    QDBusMessage mock(const QString& method, const QVariantList& arguments = {}) const;

    // Starts python-dbusmock's template on this bus as well, logging every call it takes to
    // `logFile`, and waits until it owns `busName`; throws std::runtime_error when it does not.
    void startTemplate(const std::string& templateName, const QString& busName, const std::filesystem::path& logFile);

    // Calls a method of the org.freedesktop.DBus.Mock interface of the object of another mock and
    // waits for its answer; throws std::runtime_error on an error reply.
    QDBusMessage mockOf(const QString& busName, const QString& objectPath, const QString& method,
                        const QVariantList& arguments = {}) const;

private:
    void waitForName(pid_t& program, const QString& busName);
    void shutDown();

    std::unique_ptr<TemporaryDirectory> configurationDirectory_;  // for a bus standing in for the system bus
    pid_t daemon_ = -1;
    pid_t manager_ = -1;
    std::vector<pid_t> templates_;
    std::string address_;
    QString connectionName_;
};

}  // namespace corvagate::platform

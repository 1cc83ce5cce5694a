#pragma once

// The system-extension service on Linux: an extension is the systemd system unit
// "<bundle identifier>.service" that scripts/install.sh installs, spoken to through systemd's
// manager on the system bus (any bus can be given).
//
// What is known of an extension comes from the loaded unit: a unit systemd does not find reports
// nothing; otherwise one entry, its versions from "CORVAGATE_EXTENSION_VERSION=<short>/<build>" in
// the service's Environment, enabled when its unit file is enabled and the unit is active (an
// enabled unit that was stopped, crashed or is still starting filters nothing, and is reported as
// enabled but not running), uninstalling when its unit file is disabled or masked while it still
// runs. No entry is ever awaiting approval: approval happens inside an activation.
//
// An activation installs nothing (scripts/install.sh does that): it enables and starts the installed
// unit and checks that it then carries the build of the application bundle's embedded copy
// (<bundle>/Contents/Library/SystemExtensions/<id>.systemextension). When the unit runs another
// build, the delegate is asked whether to replace it; replacing reloads systemd's configuration
// first when the unit file changed on disk, and restarts the unit. Each privileged call is first
// made without interactive authorization; when polkit wants it, the delegate hears once that the
// request needs the user's approval and the call is made again allowing it, so that polkit's dialog
// is the administrator's approval. The request finishes when the unit's job ends "done" and the
// unit carries the bundle's build; otherwise it fails. A D-Bus error fails with the error's name
// as domain; the service's own failures use `errorDomain`.
//
// Every call and the wait for the job have deadlines, so every request ends. The service lives on
// the Qt main thread: it must be made there, its delivery executor must run there, and submit is
// called there.

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <QDBusConnection>

#include "platform/base/Executor.hpp"
#include "platform/system/BundleInformation.hpp"
#include "platform/system/SystemExtensionService.hpp"

class QObject;

namespace corvagate::platform {

class SystemdExtensionService final : public SystemExtensionService {
public:
    static constexpr std::string_view errorDomain = "com.tovrel.CorvaGate.SystemExtensionError";
    // Codes of `errorDomain`.
    enum ErrorCode : std::int64_t {
        unitNotInstalled = 1,
        embeddedBundleUnreadable = 2,
        replacementCanceled = 3,
        jobFailed = 4,
        buildMismatch = 5,
        jobTimedOut = 6,
    };
    static constexpr std::string_view versionVariable = "CORVAGATE_EXTENSION_VERSION";

    struct Options {
        std::chrono::milliseconds callTimeout{25'000};
        // A call that may show polkit's dialog waits for the administrator.
        std::chrono::milliseconds interactiveCallTimeout{300'000};
        std::chrono::milliseconds jobTimeout{120'000};
    };

    // The bus and the bundle information must outlive the service.
    SystemdExtensionService(QDBusConnection bus, Executor& deliveryExecutor, std::filesystem::path mainBundle,
                            const BundleInformation& bundleInformation = InfoPropertyListBundleInformation::shared());
    SystemdExtensionService(QDBusConnection bus, Executor& deliveryExecutor, std::filesystem::path mainBundle,
                            const BundleInformation& bundleInformation, Options options);
    ~SystemdExtensionService() override;
    SystemdExtensionService(const SystemdExtensionService&) = delete;
    SystemdExtensionService& operator=(const SystemdExtensionService&) = delete;

    SystemExtensionRequestID submitPropertiesRequest(std::string_view bundleIdentifier,
                                                     std::weak_ptr<SystemExtensionRequestDelegate> delegate) override;
    SystemExtensionRequestID submitActivationRequest(std::string_view bundleIdentifier,
                                                     std::weak_ptr<SystemExtensionRequestDelegate> delegate) override;

    static std::string unitName(std::string_view bundleIdentifier);

private:
    struct Request;
    struct UnitState;
    class SignalReceiver;
    using RequestPointer = std::shared_ptr<Request>;

    SystemExtensionRequestID submit(std::string_view bundleIdentifier,
                                    std::weak_ptr<SystemExtensionRequestDelegate> delegate, bool activation);
    void readProperties(const RequestPointer& request);
    void activate(const RequestPointer& request);
    void enableAndStart(const RequestPointer& request, const UnitState& unit, bool restart);
    void awaitJob(const RequestPointer& request, const std::string& job);
    void jobRemoved(const std::string& job, const std::string& result);
    void jobEnded(const RequestPointer& request, const std::string& result);

    void call(const RequestPointer& request, const QDBusMessage& message, std::chrono::milliseconds timeout,
              std::function<void(const QDBusMessage& reply)> next);
    // A call that may need polkit's interactive authorization.
    void privilegedCall(const RequestPointer& request, const QDBusMessage& message,
                        std::function<void(const QDBusMessage& reply)> next);
    void loadUnit(const RequestPointer& request, std::function<void(const UnitState& unit)> next);
    void subscribe(const RequestPointer& request, std::function<void()> next);

    void post(const RequestPointer& request, std::function<void(SystemExtensionRequestDelegate&)> call);
    void finish(const RequestPointer& request, SystemExtensionRequestResult result);
    void fail(const RequestPointer& request, SystemExtensionError error);
    void end(const RequestPointer& request);

    QDBusConnection bus_;
    Executor& executor_;
    std::filesystem::path mainBundle_;
    const BundleInformation& bundleInformation_;
    Options options_;
    std::unique_ptr<SignalReceiver> receiver_;
    std::shared_ptr<int> lifetime_;
    SystemExtensionRequestID nextID_ = 1;
    bool subscribed_ = false;
    // Jobs of activations waiting for their end, by job object path.
    std::map<std::string, RequestPointer> jobs_;
    // Ends of jobs seen before the call that made them answered; a few, the oldest dropped first.
    std::deque<std::pair<std::string, std::string>> earlyJobEnds_;
};

}  // namespace corvagate::platform

/*
 * Drives systemd's manager over D-Bus to report on an extension's unit and to enable, start or
 * restart it. A submitted request becomes a shared record carried along a chain of asynchronous
 * callbacks, each step issuing the next bus call. Several bus answers may be awaited at once for
 * different requests, so the map of waiting jobs and the queue of early job ends join systemd's
 * job signals to the right one. An activation must subscribe before it starts a job, and the unit
 * is read again after the job. A request ends once, through finish or fail, and replies that come
 * after that are dropped.
 */
#include "platform/system-bus/SystemdExtensionService.hpp"

#include <optional>
#include <utility>
#include <vector>

#include <QDBusArgument>
#include <QDBusError>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <QVariantMap>

namespace corvagate::platform {

namespace {

const QString systemdService = QStringLiteral("org.freedesktop.systemd1");
const QString managerPath = QStringLiteral("/org/freedesktop/systemd1");
const QString managerInterface = QStringLiteral("org.freedesktop.systemd1.Manager");
const QString unitInterface = QStringLiteral("org.freedesktop.systemd1.Unit");
const QString serviceInterface = QStringLiteral("org.freedesktop.systemd1.Service");
const QString propertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");
const QString interactiveAuthorizationRequired =
    QStringLiteral("org.freedesktop.DBus.Error.InteractiveAuthorizationRequired");
const QString noSuchUnit = QStringLiteral("org.freedesktop.systemd1.NoSuchUnit");
const QString alreadySubscribed = QStringLiteral("org.freedesktop.systemd1.AlreadySubscribed");
// JobRemoved is broadcast for jobs of other units too, so ends that match no waiting request pile
// up; when a 65th is stored the oldest goes.
constexpr std::size_t earlyJobEndCap = 64;

QDBusMessage managerCall(const QString& method) {
    return QDBusMessage::createMethodCall(systemdService, managerPath, managerInterface, method);
}

// Qt takes timeouts as int. A longer duration is cut to 2147483647 ms, about 24.8 days, instead of
// wrapping to a negative value; the default 25000 passes unchanged.
int milliseconds(std::chrono::milliseconds duration) {
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(duration.count(), 0x7fffffff));
}

// A D-Bus dictionary may arrive still marshalled, as a QDBusArgument, or already as a map. An
// absent argument gives an empty map, which loadUnit then reads as a unit that is not loaded.
QVariantMap propertyMap(const QVariant& value) {
    if (value.canConvert<QDBusArgument>()) return qdbus_cast<QVariantMap>(value.value<QDBusArgument>());
    return value.toMap();
}

// Takes both forms as propertyMap does; an absent property gives an empty list, and so no version.
QStringList stringList(const QVariant& value) {
    if (value.canConvert<QDBusArgument>()) return qdbus_cast<QStringList>(value.value<QDBusArgument>());
    return value.toStringList();
}

struct Version {
    std::string shortVersion;
    std::string build;
};

// "CORVAGATE_EXTENSION_VERSION=<short>/<build>" among the service's environment entries.
std::optional<Version> versionFromEnvironment(const QStringList& environment) {
    // The "=" belongs to the prefix, so a variable whose name merely begins the same way does not
    // match. The length is passed because a string_view promises no terminating null.
    const QString prefix = QString::fromUtf8(SystemdExtensionService::versionVariable.data(),
                                             static_cast<qsizetype>(SystemdExtensionService::versionVariable.size())) +
                           QLatin1Char('=');
    for (const QString& entry : environment) {
        if (!entry.startsWith(prefix)) continue;
        const QString value = entry.mid(prefix.size());
        // The first slash divides: "1.2/45" gives short version "1.2" and build "45", and
        // "1.2/4/5" gives build "4/5". Without a slash the whole value is the short version and
        // the build stays empty, which cannot equal a bundle's build because activate refuses an
        // empty one. The first matching entry decides.
        const qsizetype slash = value.indexOf(QLatin1Char('/'));
        if (slash < 0) return Version{value.toStdString(), {}};
        return Version{value.left(slash).toStdString(), value.mid(slash + 1).toStdString()};
    }
    return std::nullopt;
}

// Counts a unit that is still starting as well: activate must ask before replacing such a unit,
// though isActive does not yet accept it. States such as "inactive", "failed" and "deactivating"
// are not running.
bool isRunning(const std::string& activeState) {
    return activeState == "active" || activeState == "activating" || activeState == "reloading";
}

// Running and past its start: a unit still activating (or waiting to restart after a crash) does not
// filter yet.
bool isActive(const std::string& activeState) { return activeState == "active" || activeState == "reloading"; }

SystemExtensionError ownError(SystemdExtensionService::ErrorCode code, std::string description) {
    return {std::string(SystemdExtensionService::errorDomain), code, std::move(description)};
}

// Expects an error reply. The error's name becomes the domain and Qt's classification of it the
// code; when the bus sent no text, the name serves as description so that it is not blank.
SystemExtensionError busError(const QDBusMessage& reply) {
    const QDBusError error(reply);
    std::string description = reply.errorMessage().toStdString();
    if (description.empty()) description = reply.errorName().toStdString();
    return {reply.errorName().toStdString(), static_cast<std::int64_t>(error.type()), std::move(description)};
}

}  // namespace

// What loadUnit learned at one moment. A default-made value stands for a unit systemd does not
// know; the version is filled in only for a loaded unit, by the last of loadUnit's calls.
struct SystemdExtensionService::UnitState {
    QString path;
    bool loaded = false;
    std::string activeState;
    std::string unitFileState;
    bool needDaemonReload = false;
    std::optional<Version> version;

    SystemExtensionProperties properties(const std::string& bundleIdentifier) const {
        SystemExtensionProperties properties;
        properties.bundleIdentifier = bundleIdentifier;
        // A unit without the version variable still gets an entry, with its version fields left as
        // the properties type makes them.
        if (version) {
            properties.bundleShortVersion = version->shortVersion;
            properties.bundleVersion = version->build;
        }
        // "disabled" with "active" gives uninstalling and not enabled; "disabled" with "inactive"
        // gives neither.
        properties.isUninstalling =
            (unitFileState == "disabled" || unitFileState == "masked" || unitFileState == "masked-runtime") &&
            isRunning(activeState);
        const bool enabled = unitFileState == "enabled" || unitFileState == "enabled-runtime";
        // "enabled" with "active" is enabled; "enabled" with "activating" or "failed" is enabled
        // but not running. The two flags are never both true.
        properties.isEnabled = enabled && isActive(activeState) && !properties.isUninstalling;
        properties.isEnabledButNotRunning = enabled && !isActive(activeState);
        return properties;
    }
};

// State of one submitted request. Until it waits for a job, only the pending callbacks keep it
// alive; while it waits, jobs_ holds it as well.
struct SystemdExtensionService::Request {
    SystemExtensionRequestID id = 0;
    std::string bundleIdentifier;
    // Held weakly, so a request does not keep its delegate alive. When the delegate is gone the
    // work still goes on, but its messages are dropped.
    std::weak_ptr<SystemExtensionRequestDelegate> delegate;
    // Set once, by end, and not cleared again. call checks it both before sending and before
    // handing on a reply, so a chain stops at its next step.
    bool ended = false;
    // Reload, EnableUnitFiles and the start may each need approval; this keeps the delegate from
    // being told more than once per request.
    bool approvalReported = false;
    Version bundleVersion;
    // The key of this request in jobs_ while it waits there, otherwise empty. Change the two
    // together, since end uses it to remove the entry.
    std::string job;
    std::unique_ptr<QTimer> jobTimer;
};

// Receives systemd's signals for the service; Qt's D-Bus delivers signals only to slots.
class SystemdExtensionService::SignalReceiver final : public QObject {
    Q_OBJECT
public:
    explicit SignalReceiver(SystemdExtensionService& service) : service_(service) {}

public Q_SLOTS:
    // The parameter types must agree with the SLOT text in the constructor, which Qt resolves at
    // run time, so a mismatch is not a compile error. The object path is what identifies the job
    // here; its number and unit name are ignored.
    void jobRemoved(uint, const QDBusObjectPath& job, const QString&, const QString& result) {
        service_.jobRemoved(job.path().toStdString(), result.toStdString());
    }

private:
    // Valid for the receiver's whole life, because the service owns the receiver and destroys it
    // in its own destructor.
    SystemdExtensionService& service_;
};

SystemdExtensionService::SystemdExtensionService(QDBusConnection bus, Executor& deliveryExecutor,
                                                 std::filesystem::path mainBundle,
                                                 const BundleInformation& bundleInformation)
    : SystemdExtensionService(std::move(bus), deliveryExecutor, std::move(mainBundle), bundleInformation, Options{}) {}

SystemdExtensionService::SystemdExtensionService(QDBusConnection bus, Executor& deliveryExecutor,
                                                 std::filesystem::path mainBundle,
                                                 const BundleInformation& bundleInformation, Options options)
    : bus_(std::move(bus)),
      executor_(deliveryExecutor),
      mainBundle_(std::move(mainBundle)),
      bundleInformation_(bundleInformation),
      options_(options),
      receiver_(std::make_unique<SignalReceiver>(*this)),
      lifetime_(std::make_shared<int>(0)) {
    // Qt matches a signal to a slot by the slot's parameter types, which the D-Bus type system knows
    // only once registered; until something else in the process has used an object path, nothing
    // would ever match.
    qRegisterMetaType<QDBusObjectPath>();
    // Connected before any job can be started, so that a job which ends very quickly is still
    // heard.
    bus_.connect(systemdService, managerPath, managerInterface, QStringLiteral("JobRemoved"), receiver_.get(),
                 SLOT(jobRemoved(uint, QDBusObjectPath, QString, QString)));
}

// Requests still open end silently: neither finish nor fail is posted for them. Messages already
// handed to the executor do not use the service and can still reach their delegates.
SystemdExtensionService::~SystemdExtensionService() {
    bus_.disconnect(systemdService, managerPath, managerInterface, QStringLiteral("JobRemoved"), receiver_.get(),
                    SLOT(jobRemoved(uint, QDBusObjectPath, QString, QString)));
    // Deleting the receiver deletes the watchers of calls still on their way: none of them answers.
    receiver_.reset();
    // A waiting request owns its timer, and the timer's connection holds the request. Dropping the
    // timers makes sure no such cycle outlives the service.
    for (auto& [job, request] : jobs_) request->jobTimer.reset();
}

std::string SystemdExtensionService::unitName(std::string_view bundleIdentifier) {
    return std::string(bundleIdentifier) + ".service";
}

SystemExtensionRequestID SystemdExtensionService::submitPropertiesRequest(
    std::string_view bundleIdentifier, std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
    return submit(bundleIdentifier, std::move(delegate), false);
}

SystemExtensionRequestID SystemdExtensionService::submitActivationRequest(
    std::string_view bundleIdentifier, std::weak_ptr<SystemExtensionRequestDelegate> delegate) {
    return submit(bundleIdentifier, std::move(delegate), true);
}

// Both kinds of request start here. The id, counted up from 1, is returned before any work begins,
// so the caller can know it before the delegate hears of it. The receiver is the timer's context:
// if the service goes first, the request does not start.
SystemExtensionRequestID SystemdExtensionService::submit(std::string_view bundleIdentifier,
                                                         std::weak_ptr<SystemExtensionRequestDelegate> delegate,
                                                         bool activation) {
    auto request = std::make_shared<Request>();
    request->id = nextID_++;
    request->bundleIdentifier = std::string(bundleIdentifier);
    request->delegate = std::move(delegate);
    // Started from the event loop, never inside the submit call.
    QTimer::singleShot(0, receiver_.get(), [this, request, activation] {
        if (activation)
            activate(request);
        else
            readProperties(request);
    });
    return request->id;
}

// A unit that is not loaded is not an error: the request completes without requestFoundProperties.
// When there is an entry, it is posted before the completion, so that an executor that keeps order
// delivers it first.
void SystemdExtensionService::readProperties(const RequestPointer& request) {
    loadUnit(request, [this, request](const UnitState& unit) {
        if (unit.loaded) {
            std::vector<SystemExtensionProperties> found{unit.properties(request->bundleIdentifier)};
            post(request, [request, found](SystemExtensionRequestDelegate& delegate) {
                delegate.requestFoundProperties(request->id, found);
            });
        }
        finish(request, SystemExtensionRequestResult::completed);
    });
}

void SystemdExtensionService::activate(const RequestPointer& request) {
    const std::filesystem::path bundle =
        mainBundle_ / "Contents" / "Library" / "SystemExtensions" / (request->bundleIdentifier + ".systemextension");
    const auto build = bundleInformation_.infoDictionaryValue(bundle, "CFBundleVersion");
    const auto shortVersion = bundleInformation_.infoDictionaryValue(bundle, "CFBundleShortVersionString");
    // An empty build must be refused here. A unit without a version also yields an empty build, so
    // the comparisons further on would take the two as equal and report success.
    if (!build || build->text() == nullptr || build->text()->empty()) {
        fail(request,
             ownError(embeddedBundleUnreadable, "The application carries no readable build of " +
                                                    request->bundleIdentifier + " at " + bundle.string() + "."));
        return;
    }
    request->bundleVersion.build = *build->text();
    // The short version is optional: it only describes the replacement to the delegate and takes
    // no part in deciding whether builds match.
    if (shortVersion && shortVersion->text() != nullptr) request->bundleVersion.shortVersion = *shortVersion->text();

    // Subscribing comes before any job is started, since systemd may send its signals only to
    // subscribed clients and the end of a job is learned from one.
    subscribe(request, [this, request] {
        loadUnit(request, [this, request](const UnitState& unit) {
            if (!unit.loaded) {
                fail(request, ownError(unitNotInstalled, "The unit " + unitName(request->bundleIdentifier) +
                                                             " is not installed. Install CorvaGate with "
                                                             "scripts/install.sh as root."));
                return;
            }
            const std::string carried = unit.version ? unit.version->build : std::string();
            // With build 45 in the bundle, a stopped unit with build 40 is started without asking,
            // and a running one with 45 is enabled and started again, which leaves it running. A
            // running one with 40, or with no version, goes on to the delegate's decision. A
            // stopped unit of the wrong build is caught in jobEnded.
            if (!isRunning(unit.activeState) || carried == request->bundleVersion.build) {
                enableAndStart(request, unit, false);
                return;
            }
            SystemExtensionProperties existing = unit.properties(request->bundleIdentifier);
            SystemExtensionProperties replacement;
            replacement.bundleIdentifier = request->bundleIdentifier;
            replacement.bundleShortVersion = request->bundleVersion.shortVersion;
            replacement.bundleVersion = request->bundleVersion.build;
            // The answer comes back through the delivery executor, in order with the other calls.
            executor_.async([this, alive = std::weak_ptr<int>(lifetime_), request, unit, existing, replacement] {
                if (alive.expired() || request->ended) return;
                auto delegate = request->delegate.lock();
                // With no delegate left to agree, the running build is kept.
                const auto action = delegate ? delegate->actionForReplacingExtension(request->id, existing, replacement)
                                             : SystemExtensionReplacementAction::cancel;
                if (action == SystemExtensionReplacementAction::replace) {
                    enableAndStart(request, unit, true);
                } else {
                    fail(request, ownError(replacementCanceled, "Replacing the running build of " +
                                                                    request->bundleIdentifier + " was canceled."));
                }
            });
        });
    });
}

// Runs an optional Reload, then EnableUnitFiles, then StartUnit or RestartUnit, each from the
// successful reply to the one before. An error in any of them fails the request and the later
// steps are not sent.
void SystemdExtensionService::enableAndStart(const RequestPointer& request, const UnitState& unit, bool restart) {
    const QString name = QString::fromStdString(unitName(request->bundleIdentifier));
    auto start = [this, request, name, restart] {
        QDBusMessage enable = managerCall(QStringLiteral("EnableUnitFiles"));
        // The two flags are systemd's "runtime" and "force": false makes the enablement last
        // across reboots, and false again leaves conflicting links in place instead of overwriting
        // them.
        enable << QStringList{name} << false << false;
        privilegedCall(request, enable, [this, request, name, restart](const QDBusMessage&) {
            QDBusMessage startCall = managerCall(restart ? QStringLiteral("RestartUnit") : QStringLiteral("StartUnit"));
            // In "replace" mode systemd lets this job take the place of a conflicting job already
            // queued for the unit.
            startCall << name << QStringLiteral("replace");
            privilegedCall(request, startCall, [this, request](const QDBusMessage& reply) {
                // The reply means only that the job was queued. It carries the job's object path,
                // and the outcome comes later in JobRemoved.
                const QVariant job = reply.arguments().value(0);
                awaitJob(request, job.value<QDBusObjectPath>().path().toStdString());
            });
        });
    };
    // A unit file changed on disk (a new install) is read again first, so that the unit starts the
    // installed build.
    if (!unit.needDaemonReload) {
        start();
        return;
    }
    privilegedCall(request, managerCall(QStringLiteral("Reload")), [start](const QDBusMessage&) { start(); });
}

// Looks first among the ends that came before the reply: such a job sends no second signal, so
// waiting for it would last until the timeout.
void SystemdExtensionService::awaitJob(const RequestPointer& request, const std::string& job) {
    for (auto early = earlyJobEnds_.begin(); early != earlyJobEnds_.end(); ++early) {
        if (early->first != job) continue;
        // Copied before the erase, which destroys the stored pair.
        const std::string result = early->second;
        earlyJobEnds_.erase(early);
        jobEnded(request, result);
        return;
    }
    request->job = job;
    jobs_[job] = request;
    request->jobTimer = std::make_unique<QTimer>();
    request->jobTimer->setSingleShot(true);
    // The deadline covers the job alone; bus calls have their own. With the receiver as context,
    // no timeout runs once the service is gone.
    QObject::connect(request->jobTimer.get(), &QTimer::timeout, receiver_.get(), [this, request] {
        fail(request, ownError(jobTimedOut,
                               "systemd did not finish starting " + unitName(request->bundleIdentifier) + " in time."));
    });
    request->jobTimer->start(milliseconds(options_.jobTimeout));
}

void SystemdExtensionService::jobRemoved(const std::string& job, const std::string& result) {
    const auto found = jobs_.find(job);
    if (found == jobs_.end()) {
        earlyJobEnds_.emplace_back(job, result);
        if (earlyJobEnds_.size() > earlyJobEndCap) earlyJobEnds_.pop_front();
        return;
    }
    // A copy of the pointer, not a reference into the map, because the next line destroys the
    // map's entry.
    const RequestPointer request = found->second;
    jobs_.erase(found);
    // The timer stops before the unit is checked, so the job's deadline cannot fail a request
    // whose job has already ended.
    request->jobTimer.reset();
    request->job.clear();
    jobEnded(request, result);
}

void SystemdExtensionService::jobEnded(const RequestPointer& request, const std::string& result) {
    const std::string unit = unitName(request->bundleIdentifier);
    // Results such as "failed", "canceled", "timeout" or "dependency" all fail the request, with
    // the word quoted in the description.
    if (result != "done") {
        fail(request, ownError(jobFailed, "systemd could not start " + unit + ": its job ended \"" + result + "\"."));
        return;
    }
    // "done" says that the job succeeded, not which build it started, so the unit is read afresh.
    // If the bundle has 45 and the unit's environment still says 40, the request fails with
    // buildMismatch; a missing version fails the same way, as an empty build.
    loadUnit(request, [this, request, unit](const UnitState& state) {
        const std::string carried = state.version ? state.version->build : std::string();
        if (carried == request->bundleVersion.build) {
            finish(request, SystemExtensionRequestResult::completed);
            return;
        }
        fail(request, ownError(buildMismatch, unit + " runs build \"" + carried + "\", not the application's build \"" +
                                                  request->bundleVersion.build +
                                                  "\". Install this build with scripts/install.sh as root."));
    });
}

// Sends one message and hands the reply, error replies included, to the continuation, so callers
// must check the reply's type. The continuation runs later from the event loop, not inside this
// function, and is skipped if the request has ended meanwhile.
void SystemdExtensionService::call(const RequestPointer& request, const QDBusMessage& message,
                                   std::chrono::milliseconds timeout,
                                   std::function<void(const QDBusMessage& reply)> next) {
    if (request->ended) return;
    const QDBusPendingCall pending = bus_.asyncCall(message, milliseconds(timeout));
    if (pending.isFinished()) {
        // Refused at once (a bus that is not connected): no watcher would ever hear of it.
        QTimer::singleShot(0, receiver_.get(), [request, next = std::move(next), reply = pending.reply()] {
            if (!request->ended) next(reply);
        });
        return;
    }
    // Being a child of the receiver, the watcher is deleted with it if the reply has not come by
    // then.
    auto* watcher = new QDBusPendingCallWatcher(pending, receiver_.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, receiver_.get(),
                     [request, next = std::move(next)](QDBusPendingCallWatcher* finished) {
                         // Deleted later because this runs inside the watcher's own signal, and
                         // its reply is still read on the next line.
                         finished->deleteLater();
                         if (!request->ended) next(finished->reply());
                     });
}

// The continuation sees successful replies only; errors end the request here. The short call
// timeout applies to the quiet attempt and the long one to the attempt that may open a dialog.
void SystemdExtensionService::privilegedCall(const RequestPointer& request, const QDBusMessage& message,
                                             std::function<void(const QDBusMessage& reply)> next) {
    QDBusMessage quiet = message;
    quiet.setInteractiveAuthorizationAllowed(false);
    call(request, quiet, options_.callTimeout, [this, request, message, next](const QDBusMessage& reply) {
        if (reply.type() != QDBusMessage::ErrorMessage) {
            next(reply);
            return;
        }
        // Only this error leads to a second attempt. Others, such as a plain refusal or a timeout,
        // would not be cured by allowing a dialog.
        if (reply.errorName() != interactiveAuthorizationRequired) {
            fail(request, busError(reply));
            return;
        }
        if (!request->approvalReported) {
            request->approvalReported = true;
            post(request, [request](SystemExtensionRequestDelegate& delegate) {
                delegate.requestNeedsUserApproval(request->id);
            });
        }
        QDBusMessage interactive = message;
        interactive.setInteractiveAuthorizationAllowed(true);
        // The second attempt is the last: whatever error it brings, the request fails with it.
        call(request, interactive, options_.interactiveCallTimeout, [this, request, next](const QDBusMessage& again) {
            if (again.type() == QDBusMessage::ErrorMessage)
                fail(request, busError(again));
            else
                next(again);
        });
    });
}

// Needed once per service, after which the continuation runs at once, inside this call. Two
// activations may both send Subscribe before either is answered; the later one's AlreadySubscribed
// counts as success.
void SystemdExtensionService::subscribe(const RequestPointer& request, std::function<void()> next) {
    if (subscribed_) {
        next();
        return;
    }
    call(request, managerCall(QStringLiteral("Subscribe")), options_.callTimeout,
         [this, request, next](const QDBusMessage& reply) {
             if (reply.type() == QDBusMessage::ErrorMessage && reply.errorName() != alreadySubscribed) {
                 fail(request, busError(reply));
                 return;
             }
             subscribed_ = true;
             next();
         });
}

// Collects the state in up to three calls: LoadUnit for the object path, then the properties of
// the Unit interface, then those of the Service interface. The continuation runs only if no call
// failed; otherwise the request has already been failed.
void SystemdExtensionService::loadUnit(const RequestPointer& request, std::function<void(const UnitState&)> next) {
    QDBusMessage load = managerCall(QStringLiteral("LoadUnit"));
    load << QString::fromStdString(unitName(request->bundleIdentifier));
    call(request, load, options_.callTimeout, [this, request, next](const QDBusMessage& loaded) {
        if (loaded.type() == QDBusMessage::ErrorMessage) {
            // An unknown unit is an answer, not a failure, and each caller decides what it means:
            // readProperties reports nothing, activate fails with unitNotInstalled.
            if (loaded.errorName() == noSuchUnit) {
                next(UnitState{});
                return;
            }
            fail(request, busError(loaded));
            return;
        }
        // Shared by the nested callbacks, which outlive this function. Continuations get it by
        // reference and must copy what they keep beyond their own run, as activate does.
        auto unit = std::make_shared<UnitState>();
        unit->path = loaded.arguments().value(0).value<QDBusObjectPath>().path();
        QDBusMessage unitProperties =
            QDBusMessage::createMethodCall(systemdService, unit->path, propertiesInterface, QStringLiteral("GetAll"));
        unitProperties << unitInterface;
        call(request, unitProperties, options_.callTimeout, [this, request, unit, next](const QDBusMessage& unitReply) {
            if (unitReply.type() == QDBusMessage::ErrorMessage) {
                fail(request, busError(unitReply));
                return;
            }
            const QVariantMap values = propertyMap(unitReply.arguments().value(0));
            // systemd can also hand out an object for a unit whose file it did not find; LoadState
            // then differs from "loaded", and the service's properties are not asked for.
            unit->loaded = values.value(QStringLiteral("LoadState")).toString() == QStringLiteral("loaded");
            unit->activeState = values.value(QStringLiteral("ActiveState")).toString().toStdString();
            unit->unitFileState = values.value(QStringLiteral("UnitFileState")).toString().toStdString();
            unit->needDaemonReload = values.value(QStringLiteral("NeedDaemonReload")).toBool();
            if (!unit->loaded) {
                next(*unit);
                return;
            }
            QDBusMessage serviceProperties = QDBusMessage::createMethodCall(
                systemdService, unit->path, propertiesInterface, QStringLiteral("GetAll"));
            serviceProperties << serviceInterface;
            call(request, serviceProperties, options_.callTimeout,
                 [this, request, unit, next](const QDBusMessage& serviceReply) {
                     if (serviceReply.type() == QDBusMessage::ErrorMessage) {
                         fail(request, busError(serviceReply));
                         return;
                     }
                     const QVariantMap serviceValues = propertyMap(serviceReply.arguments().value(0));
                     unit->version =
                         versionFromEnvironment(stringList(serviceValues.value(QStringLiteral("Environment"))));
                     next(*unit);
                 });
        });
    });
}

// Captures the weak delegate but not the service, so a message once posted does not depend on the
// service still existing. It does not look at the ended flag, because finish and fail post after
// setting it.
void SystemdExtensionService::post(const RequestPointer& request,
                                   std::function<void(SystemExtensionRequestDelegate&)> call) {
    executor_.async([delegate = request->delegate, call = std::move(call)] {
        if (auto alive = delegate.lock()) call(*alive);
    });
}

// The first of finish and fail wins and later ones do nothing, so a delegate gets at most one
// final message per request.
void SystemdExtensionService::finish(const RequestPointer& request, SystemExtensionRequestResult result) {
    if (request->ended) return;
    end(request);
    post(request, [request, result](SystemExtensionRequestDelegate& delegate) {
        delegate.requestDidFinish(request->id, result);
    });
}

void SystemdExtensionService::fail(const RequestPointer& request, SystemExtensionError error) {
    if (request->ended) return;
    end(request);
    post(request, [request, error = std::move(error)](SystemExtensionRequestDelegate& delegate) {
        delegate.requestDidFail(request->id, error);
    });
}

// Called by finish and fail, at most once per request. It removes the request from the waiting
// jobs and gives up its timer, which also breaks the hold that the timer's connection has on the
// request.
void SystemdExtensionService::end(const RequestPointer& request) {
    request->ended = true;
    // The entry must go before the key is cleared. If the job ends later, its signal finds no
    // entry and is kept as an unmatched end.
    if (!request->job.empty()) jobs_.erase(request->job);
    request->job.clear();
    // The timer may be the one firing now: it goes once control is back in the event loop.
    if (request->jobTimer) request->jobTimer.release()->deleteLater();
}

}  // namespace corvagate::platform

#include "SystemdExtensionService.moc"

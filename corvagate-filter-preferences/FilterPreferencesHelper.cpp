/*
 * Answers two bus calls, one that reads the content filter configuration and one that replaces it,
 * without blocking its thread on another process's answer. A Load goes from handleMessage through
 * authorize to a reply; a Save is queued, its caller's user looked up, polkit asked, and the
 * document then checked and written in turn. Callbacks from the event loop drive these steps, so
 * the thread needs a running loop. The queue, its byte total, the per-user counts and the
 * pending-call count must change together, because they decide both what is refused and when the
 * helper may end. publish comes after construction, and leave before the program quits.
 */
#include "corvagate-filter-preferences/FilterPreferencesHelper.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusError>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QMap>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <exception>
#include <system_error>
#include <utility>

#include "foundation/Json.hpp"
#include "ipc-contracts/CorvaGateFilterVendorConfiguration.hpp"
#include "platform/base/FileSystem.hpp"
#include "platform/content-filter/FilterPreferencesBus.hpp"
#include "support-diagnostics/CorvaGateLogger.hpp"

namespace corvagate {

namespace {

namespace Bus = platform::FilterPreferencesBus;

// polkit's flag that lets it ask the user.
constexpr uint allowUserInteraction = 1;
// How long the helper waits for the bus itself to answer: as long as a save's caller waits.
constexpr int busAnswerWait = Bus::saveWaitMilliseconds;
// The bus's own error for a request refused for want of resources.
constexpr std::string_view limitsExceededError = "org.freedesktop.DBus.Error.LimitsExceeded";
constexpr std::string_view limitsExceededText =
    "Too many requests for the CorvaGate content filter configuration are waiting; try again later.";

// Converts by length, since a string_view need not end in a null character.
QString qText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

const Logger& logger() {
    static const Logger shared = CorvaGateLogger::logger(CorvaGateLogCategory::tools);
    return shared;
}

// Why the path is not an existing directory owned by the user; nothing when it is one.
std::optional<std::string> notADirectoryOf(const std::string& path, uid_t owner) {
    // A relative path would be resolved against the helper's own working directory, which says
    // nothing about the caller.
    if (path.empty() || path.front() != '/') return "it is not an absolute path";
    // O_PATH yields a descriptor good for fstat without opening the directory for reading.
    // O_NOFOLLOW together with O_DIRECTORY makes a symbolic link in the last component fail,
    // though links in earlier components are still followed. Examining the descriptor rather than
    // the path again means that the owner read below belongs to the very directory opened here.
    const int descriptor = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return std::string("it is not a directory: ") + std::strerror(errno);
    struct stat status {};
    const int result = ::fstat(descriptor, &status);
    ::close(descriptor);
    if (result != 0) return std::string("it cannot be examined: ") + std::strerror(errno);
    if (status.st_uid != owner) return "it belongs to another user";
    return std::nullopt;
}

}  // namespace

FilterPreferencesHelper::FilterPreferencesHelper(QDBusConnection connection, Options options)
    : connection_(std::move(connection)), options_(std::move(options)) {
    // The bus answers the helper's own questions (its name, a caller's user) in turn with the calls
    // routed to it: behind a document of the size cap on its way in, which takes longer than the
    // library's 25 s on a busy machine. Giving up then dropped the call that started the helper.
    if (QDBusConnectionInterface* bus = connection_.interface()) bus->setTimeout(busAnswerWait);
    idleTimer_.setSingleShot(true);
    // Single shot, so the time runs out once per start; finishCall starts it again when the last
    // pending call has been answered.
    idleTimer_.setInterval(options_.idleTimeout);
    QObject::connect(&idleTimer_, &QTimer::timeout, this, [this] {
        if (pendingCalls_ == 0 && options_.onIdle) options_.onIdle();
    });
    // Started before any call has come, so a helper that is started and then never called still
    // reaches onIdle.
    idleTimer_.start();
}

// Lambdas already queued for the bus thread hold releases_ themselves, so the mutex outlives the
// helper; once the map is cleared they find no entry under their key and do nothing. The lock is
// needed because such a lambda may be running at this moment.
FilterPreferencesHelper::~FilterPreferencesHelper() {
    if (!released_) connection_.unregisterService(qText(Bus::serviceName));
    connection_.unregisterObject(qText(Bus::objectPath));
    const std::lock_guard lock(releases_->mutex);
    releases_->waiting.clear();
}

bool FilterPreferencesHelper::publish(QString& error) {
    if (!connection_.isConnected()) {
        error = "not connected to the bus: " + connection_.lastError().message();
        return false;
    }
    // The object is registered before the name is taken: a call can arrive as soon as the name is
    // owned, and must find the object there. If taking the name then fails, the object stays
    // registered until the destructor removes it.
    if (!connection_.registerVirtualObject(qText(Bus::objectPath), this, QDBusConnection::SingleNode)) {
        error = "cannot serve " + qText(Bus::objectPath) + ": " + connection_.lastError().message();
        return false;
    }
    if (!connection_.registerService(qText(Bus::serviceName))) {
        error = "cannot own " + qText(Bus::serviceName) + ": " + connection_.lastError().message();
        return false;
    }
    return true;
}

// The interface name, members and argument types are written out by hand here, while handleMessage
// tests them separately; a change to one has to be made in the other.
QString FilterPreferencesHelper::introspect(const QString&) const {
    return qText(R"(  <interface name="com.tovrel.CorvaGate.FilterPreferences1">
    <method name="Load">
      <arg name="configuration" type="s" direction="out"/>
    </method>
    <method name="Save">
      <arg name="configuration" type="s" direction="in"/>
    </method>
  </interface>
)");
}

// Returning false leaves the message to Qt; returning true means the helper has answered it or
// will do so later from a callback. Hence every path that returns true must lead to one reply.
bool FilterPreferencesHelper::handleMessage(const QDBusMessage& message, const QDBusConnection&) {
    if (message.type() != QDBusMessage::MethodCallMessage || message.interface() != qText(Bus::interfaceName)) {
        return false;
    }
    // Qt's own copies of the message go once this call is over; this one goes on the bus's thread.
    QDBusMessage held = message;
    releaseOnBusThread(held);
    // The signature is part of the match: a Load that carries an argument, or a Save with two
    // strings, is not taken as either.
    const bool isLoad = message.member() == "Load" && message.signature().isEmpty();
    const bool isSave = message.member() == "Save" && message.signature() == "s";
    if (!isLoad && !isSave) return false;
    // Any local user may call: what waits is bounded, so nobody can make root hold memory without end.
    if (pendingCalls_ >= maxPendingCalls || (isSave && saves_.size() >= maxQueuedSaves)) {
        // A refused call was never counted, so neither pendingCalls_ nor the idle timer needs
        // undoing. With 16 saves waiting, a 17th is refused while a Load is still taken; with 64
        // calls pending, both are refused.
        refuseForLimits(message);
        return true;
    }
    if (isLoad) {
        // Counted before polkit is asked, because the answer comes in a later turn of the loop and
        // the helper must not look idle until then. The finishCall at the end of load's callback
        // takes this back.
        ++pendingCalls_;
        idleTimer_.stop();
        load(message);
    } else {
        enqueueSave(message);
    }
    return true;
}

void FilterPreferencesHelper::load(const QDBusMessage& message) {
    // The callback owns its copy of the message, as the reference passed in is gone by the time
    // polkit answers. It is mutable because releaseOnBusThread empties that copy.
    authorize(message, Bus::loadAction, false, [this, message = QDBusMessage(message)](Authorization answer) mutable {
        if (answer == Authorization::timedOut) {
            replyError(message, Bus::authorizationTimedOutError,
                       "Timed out waiting for polkit to authorize reading the CorvaGate content filter configuration.");
        } else if (answer == Authorization::refused) {
            replyError(message, Bus::notAuthorizedError,
                       "Not authorized to read the CorvaGate content filter configuration.");
        } else {
            try {
                // Read after polkit has agreed, so the answer shows the file as it is then,
                // including saves written while the check was running.
                const auto preferences = platform::FilterConfigurationFile::readPreferences(options_.configurationPath);
                // When there are no stored preferences the caller receives default ones, encoded
                // as an ordinary document, rather than an error.
                const std::string document =
                    platform::FilterConfigurationFile::encode(preferences.value_or(platform::FilterPreferences{}));
                reply(message.createReply(QString::fromStdString(document)));
            } catch (const std::exception& failure) {
                replyError(message, Bus::readFailedError,
                           std::string("The CorvaGate content filter configuration cannot be read: ") + failure.what());
            }
        }
        // The reply has to be made before this, since it is built from the message that is emptied
        // here. finishCall follows last, because it may run the callback given to leave.
        releaseOnBusThread(message);
        finishCall();
    });
}

void FilterPreferencesHelper::enqueueSave(const QDBusMessage& message) {
    // The caller's connection is known at once, its user only after a question to the bus: a flood
    // from one connection never fills the queue meanwhile.
    const QString connection = message.service();
    // Two saves from one connection may wait; the third is refused here, before its document is
    // converted or its user looked up.
    if (std::count_if(saves_.begin(), saves_.end(), [&](const std::shared_ptr<WaitingSave>& waiting) {
            return waiting->message.service() == connection;
        }) >= static_cast<std::ptrdiff_t>(maxQueuedSavesPerCaller)) {
        refuseForLimits(message);
        return;
    }
    auto save = std::make_shared<WaitingSave>();
    save->document = message.arguments().value(0).toString().toUtf8();
    // Counts the new document as if it were already held. While one document of exactly sizeCap
    // waits, the others may add up to 16 MiB between them. Nothing has been counted yet, so a
    // refusal here leaves no state to restore.
    if (heldSaveBytes_ + static_cast<std::size_t>(save->document.size()) > maxHeldSaveBytes) {
        refuseForLimits(message);
        return;
    }
    // Kept without its arguments: once the bus library has dispatched it, its decoded copy is gone.
    save->message = message;
    save->message.setArguments({});
    // From here the save is accounted for: bytes, queue entry and pending count go up together,
    // and release with finishCall takes them down again.
    heldSaveBytes_ += static_cast<std::size_t>(save->document.size());
    saves_.push_back(save);
    ++pendingCalls_;
    idleTimer_.stop();
    // The queue owns the save and the callback holds a weak pointer, so an answer that arrives
    // after the save has left the queue is ignored instead of answering it twice.
    lookUpCaller(save->message.service(), [this, waiting = std::weak_ptr<WaitingSave>(save)](
                                              std::optional<uid_t> caller, QString error) {
        const auto found = waiting.lock();
        if (!found) return;
        if (!caller) {
            return refuse(found, Bus::notAuthorizedError, "The caller of the change is gone: " + error.toStdString());
        }
        identified(found, *caller);
    });
}

// Applies the limits again by user id, since one user can open several connections. Two
// connections with two saves each pass the check in enqueueSave, but once two of the four are
// identified and still waiting, the third is refused here.
void FilterPreferencesHelper::identified(const std::shared_ptr<WaitingSave>& save, uid_t caller) {
    if (const auto waiting = savesOfCaller_.find(caller);
        waiting != savesOfCaller_.end() && waiting->second >= maxQueuedSavesPerCaller) {
        return refuse(save, limitsExceededError, std::string(limitsExceededText));
    }
    // Sums the user's waiting documents plus this one. The save is already in saves_ but has no
    // caller yet, so the loop does not count it a second time; setting the caller before the loop
    // would. A user's lone save skips the test and has its size judged in validated.
    if (savesOfCaller_.contains(caller)) {
        std::size_t callerBytes = static_cast<std::size_t>(save->document.size());
        for (const auto& waiting : saves_) {
            if (waiting->caller == caller) callerBytes += static_cast<std::size_t>(waiting->document.size());
        }
        if (callerBytes > maxHeldSaveBytesPerCaller)
            return refuse(save, limitsExceededError, std::string(limitsExceededText));
    }
    // The caller and the count are set together: release lowers the count just for a save that has
    // a caller, so one refused above leaves the count untouched.
    save->caller = caller;
    ++savesOfCaller_[caller];
    authorize(save->message, Bus::saveAction, save->message.isInteractiveAuthorizationAllowed(),
              [this, waiting = std::weak_ptr<WaitingSave>(save)](Authorization answer) {
                  const auto decided = waiting.lock();
                  if (!decided) return;
                  if (answer == Authorization::timedOut) {
                      return refuse(decided, Bus::authorizationTimedOutError,
                                    "Timed out waiting for polkit to authorize changing the CorvaGate content filter "
                                    "configuration.");
                  }
                  if (answer == Authorization::refused) {
                      return refuse(decided, Bus::notAuthorizedError,
                                    "Not authorized to change the CorvaGate content filter configuration.");
                  }
                  // Permission does not mean that this save is written now: an earlier one of the
                  // same caller may still be waiting for polkit, and writeAllowedSaves decides the
                  // order.
                  decided->allowed = true;
                  writeAllowedSaves();
              });
}

void FilterPreferencesHelper::refuse(const std::shared_ptr<WaitingSave>& save, std::string_view name,
                                     const std::string& text) {
    // A save no longer in the queue has been answered already, so it gets no second reply. For one
    // that is found, the reply must precede release, which takes the message away.
    const auto found = std::find(saves_.begin(), saves_.end(), save);
    if (found == saves_.end()) return;
    replyError(save->message, name, text);
    release(found);
    finishCall();
    // The save that waited behind it may be first now.
    writeAllowedSaves();
}

void FilterPreferencesHelper::writeAllowedSaves() {
    // The search starts over after each write, because erasing from the deque invalidates
    // iterators and may free a later save. Say A1 waits for polkit while A2 and B1 are allowed: B1
    // is written and A2 stays. Once A1 is allowed, A1 is written and then A2.
    for (auto next = nextWritableSave(); next != saves_.end(); next = nextWritableSave()) {
        const std::shared_ptr<WaitingSave> save = *next;
        // writeSave must leave saves_ unchanged, since the iterator is used again right after it.
        writeSave(*save);
        release(next);
        finishCall();
    }
}

FilterPreferencesHelper::WaitingSaves::iterator FilterPreferencesHelper::nextWritableSave() {
    // Held back only by an earlier save of the same caller: a save whose authentication never comes
    // (an agent of that user's that does not answer) holds back nobody else's.
    for (auto save = saves_.begin(); save != saves_.end(); ++save) {
        if (!(*save)->allowed) continue;
        // Both comparisons are needed. An earlier save whose user is still being looked up has no
        // caller to compare, but its connection name matches; a save from the same user's other
        // connection matches by user id. The nested scan stays cheap with at most 16 saves queued.
        const bool earlierOfTheSameCaller = std::any_of(saves_.begin(), save, [&](const auto& earlier) {
            return earlier->caller == (*save)->caller || earlier->message.service() == (*save)->message.service();
        });
        if (!earlierOfTheSameCaller) return save;
    }
    return saves_.end();
}

// Reverses the accounting of enqueueSave and identified, except for pendingCalls_, which
// finishCall lowers. The save must have been answered before, as its message is emptied here.
void FilterPreferencesHelper::release(WaitingSaves::iterator save) {
    if (const auto caller = (*save)->caller) {
        // An entry that falls to zero is erased, because identified takes the mere presence of a
        // user as a sign that a save of theirs is waiting; it also keeps the map from growing with
        // every user who ever called.
        if (--savesOfCaller_[*caller] == 0) savesOfCaller_.erase(*caller);
    }
    heldSaveBytes_ -= static_cast<std::size_t>((*save)->document.size());
    releaseOnBusThread((*save)->message);
    saves_.erase(save);
}

void FilterPreferencesHelper::releaseOnBusThread(QDBusMessage& message) {
    std::uint64_t key = 0;
    {
        // The map is used by this thread and by the bus thread, hence the lock around taking a key
        // and storing the message.
        const std::lock_guard lock(releases_->mutex);
        key = releases_->next++;
        // The index creates an empty message under a new key, and the swap moves the real one in
        // without leaving another reference behind.
        releases_->waiting[key].swap(message);
    }
    // A turn of this thread's loop first: whatever copy is still in use here is gone by then.
    QTimer::singleShot(0, this, [this, releases = releases_, key] {
        // The interface object serves as context, so the inner lambda runs in the loop of the
        // thread that object lives in. It captures the shared releases and the key but not the
        // helper, which may be gone by then. If the helper goes before this outer step runs, the
        // timer call is dropped and the destructor frees the message.
        QMetaObject::invokeMethod(
            connection_.interface(),
            [releases, key] {
                std::unique_lock lock(releases->mutex);
                auto last = releases->waiting.extract(key);  // freed as it goes, after the lock
                lock.unlock();
            },
            Qt::QueuedConnection);
    });
}

// Each way out sends one reply and leaves the queue alone; writeAllowedSaves releases the save
// afterwards. The document is checked here and not on arrival, so the test of the home directory
// reflects the moment of writing.
void FilterPreferencesHelper::writeSave(const WaitingSave& save) {
    const QDBusMessage& message = save.message;
    const uid_t caller = *save.caller;  // known before polkit was asked
    const Validation validation =
        validated(std::string_view(save.document.constData(), static_cast<std::size_t>(save.document.size())), caller);
    if (!validation.document) {
        replyError(message, Bus::invalidDocumentError,
                   "The CorvaGate content filter configuration is not valid: " + validation.refusal);
        return;
    }
    std::error_code error;
    auto& files = platform::LinuxFileSystem::shared();
    const platform::Directory directory = files.openDirectory(options_.configurationPath.parent_path(), error);
    // The owner is asked for only when the directory was opened. The write below goes through this
    // same directory handle, so what was checked is what is written to, even if the path is made
    // to point elsewhere in between.
    if (!error && directory.owner() != ::geteuid()) error = std::make_error_code(std::errc::permission_denied);
    if (!error) {
        error = files.writeAtomicallyAt(directory, options_.configurationPath.filename().string(), *validation.document,
                                        0600, platform::Durability::durable);
    }
    if (error) {
        replyError(message, Bus::writeFailedError,
                   "The CorvaGate content filter configuration cannot be written to " +
                       options_.configurationPath.string() + ": " + error.message());
        return;
    }
    logger().notice("Saved the content filter configuration for user " + std::to_string(caller) + ".");
    reply(message.createReply());
}

// Checks go from cheap to costly: size, parse, vendor values, home directory, and last the encoded
// result. A document of exactly sizeCap bytes passes the first test and one byte more fails. On
// success the result holds the re-encoded preferences, not the caller's own bytes.
FilterPreferencesHelper::Validation FilterPreferencesHelper::validated(std::string_view text, uid_t caller) {
    using File = platform::FilterConfigurationFile;
    if (text.size() > File::sizeCap) return {std::nullopt, File::oversizeRefusal()};
    platform::FilterPreferences preferences;
    std::optional<std::string> leftOut;
    try {
        // The parser reports the key of a vendor value it leaves out and carries on. The first
        // such key is kept for the message, and its presence refuses the whole document, so a
        // caller is never told that a save succeeded when part of it was dropped.
        preferences = File::parsePreferences(text, [&](std::string_view key) {
            if (!leftOut) leftOut = std::string(key);
        });
    } catch (const JsonReadError& error) {
        return {std::nullopt, error.what()};
    }
    if (leftOut) {
        return {std::nullopt, "the vendor value \"" + *leftOut + "\" is not a text, integer, real or boolean"};
    }
    if (preferences.providerConfiguration && preferences.providerConfiguration->vendorConfiguration) {
        const auto& vendor = *preferences.providerConfiguration->vendorConfiguration;
        const auto home = vendor.find(std::string(CorvaGateFilterVendorConfiguration::consoleUserHomeDirectoryPathKey));
        // The home directory is optional: a document without the key skips this check, while one
        // that has it must name a directory of the caller.
        if (home != vendor.end()) {
            const std::string* path = home->second.text();
            if (path == nullptr) return {std::nullopt, "the console user's home directory is not a text"};
            if (const auto why = notADirectoryOf(*path, caller)) {
                return {std::nullopt, "the console user's home directory \"" + *path + "\" is refused: " + *why};
            }
        }
    }
    try {
        std::string stored = File::encode(preferences);
        // Stored as the filter's reader reads it, which may be longer than what was sent.
        if (stored.size() > File::sizeCap) return {std::nullopt, File::oversizeRefusal()};
        return {std::move(stored), {}};
    } catch (const JsonWriteError& error) {
        return {std::nullopt, error.what()};
    }
}

void FilterPreferencesHelper::authorize(const QDBusMessage& message, std::string_view action, bool interactive,
                                        Authorized then) {
    // Builds polkit's subject, a kind followed by a map of details. For a caller on connection
    // :1.42 it is "system-bus-name" with "name" set to ":1.42", so polkit judges that connection's
    // owner and not the helper, which merely passes the question on.
    QDBusArgument subject;
    subject.beginStructure();
    subject << QStringLiteral("system-bus-name");
    subject.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QDBusVariant>());
    subject.beginMapEntry();
    subject << QStringLiteral("name") << QDBusVariant(message.service());
    subject.endMapEntry();
    subject.endMap();
    subject.endStructure();
    QDBusArgument details;
    // The map is empty, but its key and value types must still be declared, as they form part of
    // the call's signature.
    details.beginMap(QMetaType::fromType<QString>(), QMetaType::fromType<QString>());
    details.endMap();

    QDBusMessage check = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.PolicyKit1"), QStringLiteral("/org/freedesktop/PolicyKit1/Authority"),
        QStringLiteral("org.freedesktop.PolicyKit1.Authority"), QStringLiteral("CheckAuthorization"));
    // The order is the one CheckAuthorization expects: subject, action, details, flags,
    // cancellation id. The cast makes the flags go out as an unsigned 32-bit integer; a signed one
    // would change the signature.
    check << QVariant::fromValue(subject) << qText(action) << QVariant::fromValue(details)
          << static_cast<uint>(interactive ? allowUserInteraction : 0) << QString();
    // Not the bus's default wait (25 s): polkit is given as long as the caller waits for the answer.
    const std::chrono::milliseconds wait =
        action == Bus::loadAction ? options_.loadAuthorizationWait : options_.saveAuthorizationWait;
    // The watcher is a child of the helper, so destroying the helper also drops the callback, and
    // `then` cannot run on a helper that is gone.
    auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(check, static_cast<int>(wait.count())), this);
    QObject::connect(
        watcher, &QDBusPendingCallWatcher::finished, this,
        [action = std::string(action), then = std::move(then)](QDBusPendingCallWatcher* finished) {
            finished->deleteLater();
            const QDBusMessage answer = finished->reply();
            bool authorized = false;
            // The signature is compared before unpacking, so the reads below match what was sent.
            // The challenge flag is read just to reach the end of the structure: an answer that
            // more authentication would be needed still counts as refused.
            if (answer.type() == QDBusMessage::ReplyMessage && answer.signature() == "(bba{ss})") {
                const auto result = answer.arguments().at(0).value<QDBusArgument>();
                bool challenge = false;
                QMap<QString, QString> answeredDetails;
                result.beginStructure();
                result >> authorized >> challenge >> answeredDetails;
                result.endStructure();
                return then(authorized ? Authorization::granted : Authorization::refused);
            }
            logger().error("polkit did not answer for " + action + ": " + answer.errorMessage().toStdString());
            const QDBusError::ErrorType error = QDBusError(answer).type();
            // Just the two errors that mean no answer came in time count as timed out. Others,
            // such as polkit not being available, and a reply of an unexpected shape become a
            // refusal, so access is granted by an explicit yes alone.
            then(error == QDBusError::NoReply || error == QDBusError::Timeout ? Authorization::timedOut
                                                                              : Authorization::refused);
        });
}

// The result of sending is dropped: by now the call has been decided, and a caller that no longer
// listens changes nothing for the helper.
void FilterPreferencesHelper::reply(const QDBusMessage& answer) { (void)connection_.send(answer); }

// For calls turned away before they were counted, so it must not be paired with finishCall. Saves
// already in the queue go through refuse instead.
void FilterPreferencesHelper::refuseForLimits(const QDBusMessage& message) {
    replyError(message, limitsExceededError, std::string(limitsExceededText));
}

// Asks the bus daemon, which knows the user from the connection itself, so the id does not depend
// on anything the caller wrote in its message. An error, for instance because the connection has
// closed, arrives as an empty id with the reason.
void FilterPreferencesHelper::lookUpCaller(const QString& busName,
                                           std::function<void(std::optional<uid_t> caller, QString error)> then) {
    QDBusMessage question =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetConnectionUnixUser"));
    question << busName;
    auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(question, busAnswerWait), this);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this,
                     [then = std::move(then)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         const QDBusPendingReply<uint> answer = *finished;
                         if (answer.isError()) return then(std::nullopt, answer.error().message());
                         then(static_cast<uid_t>(answer.value()), {});
                     });
}

// The text goes to the log as well as to the caller. The message must still be the original call,
// since the error reply takes its destination and serial from it; after releaseOnBusThread it is
// empty.
void FilterPreferencesHelper::replyError(const QDBusMessage& message, std::string_view name, const std::string& text) {
    logger().error(text);
    reply(message.createErrorReply(qText(name), QString::fromStdString(text)));
}

void FilterPreferencesHelper::leave(std::function<void()> then) {
    // The name goes first: a call the bus routed here before it went is still answered, and one after
    // it starts another helper. Ending with the name held answered such a call that the object was gone.
    if (!released_) connection_.unregisterService(qText(Bus::serviceName));
    released_ = true;
    left_ = std::move(then);
    // A turn of the loop first, for the calls that came before the name went.
    QTimer::singleShot(0, this, [this] {
        // If calls are still pending at this point, the finishCall of the last one calls hasLeft
        // instead.
        if (pendingCalls_ == 0) hasLeft();
    });
}

void FilterPreferencesHelper::hasLeft() {
    // left_ is emptied before the callback runs, so it runs once although two paths lead here. If
    // the last call ends before the timer in leave fires, finishCall runs the callback and the
    // timer then finds nothing to call.
    if (auto then = std::exchange(left_, nullptr)) then();
}

// Must be called once for each call that was counted, after its reply. When a pending count of 2
// falls to 1 nothing else happens; from 1 to 0 the idle time starts anew, or, with the name given
// up, the departure is completed.
void FilterPreferencesHelper::finishCall() {
    if (pendingCalls_ > 0) --pendingCalls_;
    if (pendingCalls_ != 0) return;
    if (released_) return hasLeft();
    idleTimer_.start();
}

}  // namespace corvagate

#pragma once

// The root helper that keeps the content filter's configuration file on behalf of the desktop
// user's main application (platform/content-filter/FilterPreferencesBus.hpp). Every call is checked with polkit
// for the calling bus name first: loading asks without interaction, saving lets polkit interact
// only when the caller's message allows it. A saved document must read back whole through the
// filter's own parser (every vendor value kept with the type it was sent with), be at most what
// one system-bus message carries (FilterConfigurationFile::sizeCap), also as stored, and name as
// the console user's home a directory of the caller; it then replaces the file atomically and
// durably (root's, 0600). Each save is put to polkit as it comes; saves are written one at a time,
// each caller's in the order they came, so that a save polkit has not answered holds back only its
// own caller's later ones.
//
// Any local user may call, so what waits is bounded: in count, per user (refused at once beyond it,
// so that one user's flood leaves everyone else's saves working) and in all, and in bytes. The byte
// bound is also what keeps the helper answering: the bus library stops reading a connection while
// 63 MiB of the messages it received are still alive, and every waiting save keeps its message (the
// reply needs it), so saves held past that would leave polkit's answers unread for good. Nothing
// waits on the bus with the thread held: the caller's user id and polkit's answer are asked for
// asynchronously. A waiting save keeps its document once, as the UTF-8 that is checked and stored;
// the copy the bus library decoded it into (UTF-16, twice the size) goes as the save comes in.
//
// The helper asks for nothing by path from its caller: the file is the one it was started with.
// With no call pending for the idle time, it calls `onIdle`; the program then has it `leave` and quits.

#include <sys/types.h>

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/content-filter/FilterConfigurationFile.hpp"
#include "platform/content-filter/FilterPreferencesBus.hpp"

namespace corvagate {

class FilterPreferencesHelper final : public QDBusVirtualObject {
public:
    // Beyond these, a call is refused at once with org.freedesktop.DBus.Error.LimitsExceeded.
    static constexpr std::size_t maxPendingCalls = 64;
    static constexpr std::size_t maxQueuedSaves = 16;  // every save not yet answered
    // Of one caller, by its connection and by its user id: the client sends one save at a time,
    // and may send another when it gave up waiting for the first.
    static constexpr std::size_t maxQueuedSavesPerCaller = 2;
    // The documents of the saves not yet answered, together: one at the size cap and room for
    // ordinary ones, well below the 63 MiB of live messages at which the bus library stops reading.
    static constexpr std::size_t maxHeldSaveBytes = platform::FilterConfigurationFile::sizeCap + 16 * 1024 * 1024;
    // Of one user's, once they have a save waiting: no more than one save at the cap, so that the
    // room for ordinary ones stays with the others. (A lone save past the cap is refused as invalid.)
    static constexpr std::size_t maxHeldSaveBytesPerCaller = platform::FilterConfigurationFile::sizeCap;

    // How long before the client gives up on a call the helper answers it when polkit has not: time
    // for the answer to travel back.
    static constexpr std::chrono::milliseconds authorizationAnswerMargin{5000};

    struct Options {
        std::filesystem::path configurationPath{platform::FilterConfigurationFile::defaultPath};
        std::chrono::milliseconds idleTimeout{30000};
        std::function<void()> onIdle;
        // How long polkit's check of a Load's and of a Save's caller may take: as long as the client
        // waits for the call's answer, less the margin. Past it the call is answered that polkit did
        // not answer in time (Bus::authorizationTimedOutError), never that it was refused.
        std::chrono::milliseconds loadAuthorizationWait{
            std::chrono::milliseconds(platform::FilterPreferencesBus::loadWaitMilliseconds) -
            authorizationAnswerMargin};
        std::chrono::milliseconds saveAuthorizationWait{
            std::chrono::milliseconds(platform::FilterPreferencesBus::saveWaitMilliseconds) -
            authorizationAnswerMargin};
    };

    // The document to store for what a caller sent, or why it is refused.
    struct Validation {
        std::optional<std::string> document;
        std::string refusal;
    };

    FilterPreferencesHelper(QDBusConnection connection, Options options);
    ~FilterPreferencesHelper() override;

    // Serves the object and takes the bus name; false with the reason when either fails.
    bool publish(QString& error);
    // Gives up the bus name, answers the calls that reached the helper before, then calls `then`.
    void leave(std::function<void()> then);

    // A sent document checked as a save checks it, for a caller with the user id.
    static Validation validated(std::string_view text, uid_t caller);

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    enum class Authorization { granted, refused, timedOut };
    using Authorized = std::function<void(Authorization answer)>;

    // A save not yet answered: its caller is being identified, then polkit is asked.
    struct WaitingSave {
        QDBusMessage message;  // without its arguments
        QByteArray document;   // as sent, in UTF-8
        std::optional<uid_t> caller;
        bool allowed = false;  // polkit said yes; it is written in its turn
    };
    using WaitingSaves = std::deque<std::shared_ptr<WaitingSave>>;

    void load(const QDBusMessage& message);
    // Takes the save in, or refuses it at once for the limits.
    void enqueueSave(const QDBusMessage& message);
    // Its caller's user id known: refused beyond the caller's bound, else put to polkit.
    void identified(const std::shared_ptr<WaitingSave>& save, uid_t caller);
    // Answers the save at once with the error and forgets it.
    void refuse(const std::shared_ptr<WaitingSave>& save, std::string_view name, const std::string& text);
    // Writes the allowed saves, each caller's in the order they came.
    void writeAllowedSaves();
    // The first allowed save that no earlier save of its caller (by user or by connection) waits
    // before; the end when there is none.
    WaitingSaves::iterator nextWritableSave();
    // Forgets the save that is answered now.
    void release(WaitingSaves::iterator save);
    // The bus library stops reading a connection while 63 MiB of the messages it received are
    // alive and reads again once they are freed, but Qt can turn the reading back on only from its
    // own bus thread: a message freed on this thread would leave the connection deaf for good. So
    // the helper's last reference to every message it was given goes there; `message` is left empty.
    void releaseOnBusThread(QDBusMessage& message);
    // Checks the allowed save's document and stores it; answers either way.
    void writeSave(const WaitingSave& save);
    // The user id of the bus name's connection, or why there is none.
    void lookUpCaller(const QString& busName, std::function<void(std::optional<uid_t> caller, QString error)> then);
    // Asks polkit whether the message's sender may take the action, waiting for its answer as long as
    // the options say for the action; an error answer other than the wait's end is a refusal.
    void authorize(const QDBusMessage& message, std::string_view action, bool interactive, Authorized then);
    void reply(const QDBusMessage& answer);
    void refuseForLimits(const QDBusMessage& message);
    void replyError(const QDBusMessage& message, std::string_view name, const std::string& text);
    // One call fewer pending; with none left the idle time starts again, or the helper has left.
    void finishCall();
    void hasLeft();

    QDBusConnection connection_;
    Options options_;
    QTimer idleTimer_;
    std::size_t pendingCalls_ = 0;
    WaitingSaves saves_;                          // oldest first
    std::map<uid_t, std::size_t> savesOfCaller_;  // of saves_ with a known caller, by user id
    std::size_t heldSaveBytes_ = 0;               // of saves_' documents
    bool released_ = false;                       // the bus name is given up
    std::function<void()> left_;

    // The messages on their way to the bus thread. The helper can end before they get there (its
    // idle exit, a test's end), and then it frees them itself.
    struct Releases {
        std::mutex mutex;
        std::uint64_t next = 0;
        std::map<std::uint64_t, QDBusMessage> waiting;
    };
    std::shared_ptr<Releases> releases_ = std::make_shared<Releases>();
};

}  // namespace corvagate

#pragma once

// The root helper that keeps the content filter's configuration file on behalf of the desktop
// user's main application (platform/content-filter/FilterPreferencesBus.hpp). Every call is checked with polkit
// for the calling bus name first: loading asks without interaction, saving lets polkit interact
// only when the caller's message allows it. A saved document must read back whole through the
// filter's own parser (every vendor value kept with the type it was sent with), be at most what
// one system-bus message carries (FilterConfigurationFile::sizeCap), also as stored, and name as
// the console user's home a directory of the caller; it then replaces the file atomically and
// durably (root's, 0600). Saves are handled one at a time, in the order they came.
//
// The helper asks for nothing by path from its caller: the file is the one it was started with.
// With no call pending for the idle time, it calls `onIdle` (the program quits).

#include <sys/types.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/content-filter/FilterConfigurationFile.hpp"

namespace corvagate {

class FilterPreferencesHelper final : public QDBusVirtualObject {
public:
    // Beyond these, a call is refused at once with org.freedesktop.DBus.Error.LimitsExceeded.
    static constexpr std::size_t maxPendingCalls = 64;
    static constexpr std::size_t maxQueuedSaves = 16;  // the one being handled included

    struct Options {
        std::filesystem::path configurationPath{platform::FilterConfigurationFile::defaultPath};
        std::chrono::milliseconds idleTimeout{30000};
        std::function<void()> onIdle;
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

    // A sent document checked as a save checks it, for a caller with the user id.
    static Validation validated(std::string_view text, uid_t caller);

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

private:
    using Authorized = std::function<void(bool authorized)>;

    void load(const QDBusMessage& message);
    void saveNext();
    // Asks polkit whether the message's sender may take the action.
    void authorize(const QDBusMessage& message, std::string_view action, bool interactive, Authorized then);
    void reply(const QDBusMessage& answer);
    void replyError(const QDBusMessage& message, std::string_view name, const std::string& text);
    // One call fewer pending; with none left the idle time starts again.
    void finishCall();

    QDBusConnection connection_;
    Options options_;
    QTimer idleTimer_;
    std::size_t pendingCalls_ = 0;
    std::deque<QDBusMessage> saves_;  // oldest first; the first is being handled
    bool saving_ = false;
};

}  // namespace corvagate

#pragma once

// The content filter's preferences on Linux: loaded from and saved through the root preferences
// helper on the system bus (FilterPreferencesBus.hpp), which keeps them in the filter's
// configuration file. A save lets polkit ask the user and waits up to 10 minutes for the answer; a
// load waits 5 seconds. The message of a bus error is the description the user reads. Preferences
// whose document is over FilterConfigurationFile::sizeCap are not sent: their save fails at once
// with an error marked too large.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>

#include <functional>
#include <memory>

#include "platform/base/Executor.hpp"
#include "platform/content-filter/FilterPreferenceStore.hpp"

namespace corvagate::platform {

class FilterPreferencesClient final : public FilterPreferenceStore {
public:
    static constexpr int loadTimeoutMilliseconds = 5 * 1000;
    static constexpr int saveTimeoutMilliseconds = 10 * 60 * 1000;

    // Used on the thread of the Qt event loop, which `mainExecutor` runs on. A call still waiting
    // when the client goes never completes.
    explicit FilterPreferencesClient(Executor& mainExecutor, QDBusConnection connection = QDBusConnection::systemBus());
    ~FilterPreferencesClient() override;

    void load(LoadCompletion completion) override;
    void save(FilterPreferences preferences, SaveCompletion completion) override;

private:
    using Answered = std::function<void(const QDBusMessage& answer)>;

    // Hands the answer, or the failure to send, to `answered` on the Qt event loop's thread.
    void call(const QDBusMessage& message, int timeoutMilliseconds, Answered answered);

    Executor& mainExecutor_;
    QDBusConnection connection_;
    std::unique_ptr<QObject> context_;  // parent of the calls waiting for their answers
};

}  // namespace corvagate::platform

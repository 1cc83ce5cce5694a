#pragma once

// The content filter's preferences on Linux: loaded from and saved through the root preferences
// helper on the system bus (FilterPreferencesBus.hpp), which keeps them in the filter's
// configuration file. A save lets polkit ask the user and waits up to 10 minutes for the answer; a
// load waits loadTimeoutMilliseconds. The message of a bus error is the description the user reads,
// save for a call the helper did not answer in time, which says so; that one, and one the helper
// answered that polkit did not answer in time, fail as timed out, and one polkit refused as refused.
// Preferences whose document is over FilterConfigurationFile::sizeCap are not sent: their save fails
// with an error marked too large. A loaded document (up to that cap) is parsed, and a saved one
// encoded, on a worker, never on the Qt event loop's thread, which only receives the result and
// sends saves in the order they were asked for.

#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <variant>

#include "platform/base/Executor.hpp"
#include "platform/base/WorkerReturn.hpp"
#include "platform/base/WorkerThreads.hpp"
#include "platform/content-filter/FilterPreferenceStore.hpp"
#include "platform/content-filter/FilterPreferencesBus.hpp"

namespace corvagate::platform {

// How long the client waits for the helper's answer to a call.
struct FilterPreferencesCallTimeouts {
    int loadMilliseconds = FilterPreferencesBus::loadWaitMilliseconds;
    int saveMilliseconds = FilterPreferencesBus::saveWaitMilliseconds;
};

class FilterPreferencesClient final : public FilterPreferenceStore {
public:
    // A Load at the size cap (74,764 rules of the usual mix, 32 MiB less 64 KiB) took 3.9 s as the
    // median and up to 7.8 s with the helper running, and up to 14.8 s when the bus had to start
    // it, on 8 cores at a load average of 70 (bench/FilterPreferencesLoadBench.cpp); still nearly
    // 6 s at a load average of 18. Past the deadline every refresh, rule sync and mode change fails,
    // so it is four times the worst seen; a helper that never answers is given up on within a minute.
    static constexpr int loadTimeoutMilliseconds = FilterPreferencesBus::loadWaitMilliseconds;
    // A save may wait for polkit's dialog; at the cap the save itself took up to 6.4 s (as above).
    static constexpr int saveTimeoutMilliseconds = FilterPreferencesBus::saveWaitMilliseconds;

    // Used on the thread of the Qt event loop, which `mainExecutor` runs on; loaded documents are
    // parsed, and saved ones encoded, on `parseWorkers`. A call still waiting when the client goes
    // never completes; the client must go before `mainExecutor` (its going waits for a parse or an
    // encoding under way). Tests shorten the timeouts.
    explicit FilterPreferencesClient(Executor& mainExecutor, QDBusConnection connection = QDBusConnection::systemBus(),
                                     WorkerThreads& parseWorkers = OnDemandWorkerThreads::shared(),
                                     FilterPreferencesCallTimeouts timeouts = {});
    ~FilterPreferencesClient() override;

    void load(LoadCompletion completion) override;
    void save(FilterPreferences preferences, SaveCompletion completion) override;

private:
    using Answered = std::function<void(const QDBusMessage& answer)>;

    // Hands the answer, or the failure to send, to `answered` on the Qt event loop's thread.
    void call(const QDBusMessage& message, int timeoutMilliseconds, Answered answered);
    // On the main executor: the load's completion with its parsed result.
    void finishLoad(std::uint64_t load, FilterPreferencesLoadResult result);
    // A save's message, or why it is not sent.
    using EncodedSave = std::variant<QDBusMessage, FilterPreferencesError>;
    static EncodedSave encodedSave(const FilterPreferences& preferences);
    // On the main executor: sends the encoded saves that are next in order.
    void sendEncodedSaves();

    Executor& mainExecutor_;
    QDBusConnection connection_;
    WorkerThreads& parseWorkers_;
    FilterPreferencesCallTimeouts timeouts_;
    std::unique_ptr<QObject> context_;  // parent of the calls waiting for their answers
    // The completions stay on the main thread while their answers are parsed, keyed by load.
    std::map<std::uint64_t, LoadCompletion> waitingLoads_;
    std::uint64_t nextLoad_ = 0;
    // Saves by the order they were asked for: their completions, and the encoded ones not yet sent
    // because an earlier one is still being encoded.
    std::map<std::uint64_t, SaveCompletion> waitingSaves_;
    std::map<std::uint64_t, EncodedSave> encodedSaves_;
    std::uint64_t nextSave_ = 0;
    std::uint64_t nextSaveToSend_ = 0;
    // Closed when the client goes: a parse or an encoding under way is waited for, and no result
    // reaches the client after that.
    std::shared_ptr<WorkerReturn> parsedReturn_;
};

}  // namespace corvagate::platform

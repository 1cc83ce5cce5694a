#include "platform/system-bus/FilterPreferencesClient.hpp"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QString>

#include <string>
#include <string_view>
#include <utility>

#include "foundation/Json.hpp"
#include "platform/content-filter/FilterConfigurationFile.hpp"
#include "platform/content-filter/FilterPreferencesBus.hpp"

namespace corvagate::platform {

namespace {

QString qText(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QDBusMessage helperCall(const char* method) {
    return QDBusMessage::createMethodCall(qText(FilterPreferencesBus::serviceName),
                                          qText(FilterPreferencesBus::objectPath),
                                          qText(FilterPreferencesBus::interfaceName), QString::fromLatin1(method));
}

// A wait in words: "60 seconds", "10 minutes".
std::string waitText(int milliseconds) {
    const auto counted = [](int count, const char* unit) {
        return std::to_string(count) + " " + unit + (count == 1 ? "" : "s");
    };
    if (milliseconds >= 120 * 1000 && milliseconds % (60 * 1000) == 0) return counted(milliseconds / 60000, "minute");
    if (milliseconds % 1000 == 0) return counted(milliseconds / 1000, "second");
    return counted(milliseconds, "millisecond");
}

// Why a call failed. The bus's own text for a call nobody answered in time lists causes that do not
// apply; the user reads that the helper did not answer, and for how long it was waited for.
FilterPreferencesError failure(const QDBusMessage& answer, const char* done, int timeoutMilliseconds) {
    const QDBusError::ErrorType type = QDBusError(answer).type();
    if (type == QDBusError::NoReply) {
        return FilterPreferencesError{std::string("The content filter configuration was not ") + done + " within " +
                                          waitText(timeoutMilliseconds) +
                                          ": the CorvaGate preferences helper did not answer.",
                                      false, true};
    }
    const bool timedOut = type == QDBusError::Timeout || type == QDBusError::TimedOut ||
                          answer.errorName() == qText(FilterPreferencesBus::authorizationTimedOutError);
    const bool refused = answer.errorName() == qText(FilterPreferencesBus::notAuthorizedError);
    return FilterPreferencesError{answer.errorMessage().toStdString(), false, timedOut, refused};
}

// What a Load answered. A document at the size cap takes a good part of a second to convert and
// parse, so this runs on a worker.
FilterPreferencesLoadResult parsedLoadAnswer(const QDBusMessage& answer, int timeoutMilliseconds) {
    if (answer.type() != QDBusMessage::ReplyMessage) return failure(answer, "read", timeoutMilliseconds);
    try {
        const QByteArray text = answer.arguments().value(0).toString().toUtf8();
        return FilterConfigurationFile::parsePreferences(
            std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
    } catch (const JsonReadError& error) {
        return FilterPreferencesError{std::string("The content filter configuration cannot be read: ") + error.what()};
    }
}

}  // namespace

FilterPreferencesClient::FilterPreferencesClient(Executor& mainExecutor, QDBusConnection connection,
                                                 WorkerThreads& parseWorkers, FilterPreferencesCallTimeouts timeouts)
    : mainExecutor_(mainExecutor),
      connection_(std::move(connection)),
      parseWorkers_(parseWorkers),
      timeouts_(timeouts),
      context_(std::make_unique<QObject>()),
      parsedReturn_(std::make_shared<WorkerReturn>(mainExecutor)) {}

FilterPreferencesClient::~FilterPreferencesClient() { parsedReturn_->close(); }

void FilterPreferencesClient::call(const QDBusMessage& message, int timeoutMilliseconds, Answered answered) {
    if (!connection_.isConnected()) {
        // Without a bus Qt would never answer the call.
        const QString reason =
            connection_.lastError().isValid() ? connection_.lastError().message() : QStringLiteral("not connected");
        answered(message.createErrorReply(QDBusError::Disconnected,
                                          "The CorvaGate content filter configuration cannot be reached: the system "
                                          "bus is not available (" +
                                              reason + ")."));
        return;
    }
    auto* watcher = new QDBusPendingCallWatcher(connection_.asyncCall(message, timeoutMilliseconds), context_.get());
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, context_.get(),
                     [answered = std::move(answered)](QDBusPendingCallWatcher* finished) {
                         finished->deleteLater();
                         answered(finished->reply());
                     });
}

void FilterPreferencesClient::load(LoadCompletion completion) {
    const std::uint64_t load = nextLoad_++;
    waitingLoads_.emplace(load, std::move(completion));
    // The answer is shared, not copied: this thread hands it on and waits for nothing.
    const int timeout = timeouts_.loadMilliseconds;
    call(helperCall("Load"), timeout, [this, load, timeout](const QDBusMessage& answer) {
        parseWorkers_.run([this, back = parsedReturn_, load, timeout, answer] {
            if (!back->begin()) return;
            // Runs only while the client is there: it closes the way back when it goes.
            back->finish([this, load, result = parsedLoadAnswer(answer, timeout)]() mutable {
                finishLoad(load, std::move(result));
            });
        });
    });
}

void FilterPreferencesClient::finishLoad(std::uint64_t load, FilterPreferencesLoadResult result) {
    const auto waiting = waitingLoads_.find(load);
    if (waiting == waitingLoads_.end()) return;
    const LoadCompletion completion = std::move(waiting->second);
    waitingLoads_.erase(waiting);
    if (completion) completion(std::move(result));
}

FilterPreferencesClient::EncodedSave FilterPreferencesClient::encodedSave(const FilterPreferences& preferences) {
    std::string document;
    try {
        document = FilterConfigurationFile::encode(preferences);
    } catch (const JsonWriteError& error) {
        return FilterPreferencesError{std::string("The content filter configuration cannot be saved: ") + error.what()};
    }
    if (document.size() > FilterConfigurationFile::sizeCap) {
        // The bus would drop the connection over a message larger than it carries.
        return FilterPreferencesError{
            "The content filter configuration cannot be saved: " + FilterConfigurationFile::oversizeRefusal() + ".",
            true};
    }
    QDBusMessage message = helperCall("Save");
    message << QString::fromStdString(document);
    // Rule syncs are not asked for a password: polkit asks only where its policy says so.
    message.setInteractiveAuthorizationAllowed(true);
    return message;
}

// A document at the size cap takes a good part of a second to encode and convert, so that runs on a
// worker; the saves still leave in the order they were asked for.
void FilterPreferencesClient::save(FilterPreferences preferences, SaveCompletion completion) {
    const std::uint64_t save = nextSave_++;
    waitingSaves_.emplace(save, std::move(completion));
    parseWorkers_.run([this, back = parsedReturn_, save, preferences = std::move(preferences)] {
        if (!back->begin()) return;
        // Runs only while the client is there: it closes the way back when it goes.
        back->finish([this, save, encoded = encodedSave(preferences)]() mutable {
            encodedSaves_.emplace(save, std::move(encoded));
            sendEncodedSaves();
        });
    });
}

void FilterPreferencesClient::sendEncodedSaves() {
    for (auto next = encodedSaves_.find(nextSaveToSend_); next != encodedSaves_.end();
         next = encodedSaves_.find(nextSaveToSend_)) {
        const EncodedSave encoded = std::move(next->second);
        encodedSaves_.erase(next);
        const auto waiting = waitingSaves_.find(nextSaveToSend_++);
        SaveCompletion completion = std::move(waiting->second);
        waitingSaves_.erase(waiting);
        if (const auto* refused = std::get_if<FilterPreferencesError>(&encoded)) {
            if (completion) completion(*refused);
            continue;
        }
        const int timeout = timeouts_.saveMilliseconds;
        call(std::get<QDBusMessage>(encoded), timeout,
             [this, timeout, completion = std::move(completion)](const QDBusMessage& answer) {
                 std::optional<FilterPreferencesError> error;
                 if (answer.type() != QDBusMessage::ReplyMessage) error = failure(answer, "saved", timeout);
                 mainExecutor_.async([completion, error = std::move(error)] {
                     if (completion) completion(error);
                 });
             });
    }
}

}  // namespace corvagate::platform

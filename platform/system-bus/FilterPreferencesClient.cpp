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

// What a Load answered. A document at the size cap takes a good part of a second to convert and
// parse, so this runs on a worker.
FilterPreferencesLoadResult parsedLoadAnswer(const QDBusMessage& answer) {
    if (answer.type() != QDBusMessage::ReplyMessage) return FilterPreferencesError{answer.errorMessage().toStdString()};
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
                                                 WorkerThreads& parseWorkers)
    : mainExecutor_(mainExecutor),
      connection_(std::move(connection)),
      parseWorkers_(parseWorkers),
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
    call(helperCall("Load"), loadTimeoutMilliseconds, [this, load](const QDBusMessage& answer) {
        parseWorkers_.run([this, back = parsedReturn_, load, answer] {
            if (!back->begin()) return;
            // Runs only while the client is there: it closes the way back when it goes.
            back->finish(
                [this, load, result = parsedLoadAnswer(answer)]() mutable { finishLoad(load, std::move(result)); });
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

void FilterPreferencesClient::save(FilterPreferences preferences, SaveCompletion completion) {
    const auto failWithoutSending = [&](FilterPreferencesError error) {
        mainExecutor_.async([completion = std::move(completion), error = std::move(error)] {
            if (completion) completion(error);
        });
    };
    std::string document;
    try {
        document = FilterConfigurationFile::encode(preferences);
    } catch (const JsonWriteError& error) {
        failWithoutSending({std::string("The content filter configuration cannot be saved: ") + error.what()});
        return;
    }
    if (document.size() > FilterConfigurationFile::sizeCap) {
        // The bus would drop the connection over a message larger than it carries.
        failWithoutSending(
            {"The content filter configuration cannot be saved: " + FilterConfigurationFile::oversizeRefusal() + ".",
             true});
        return;
    }
    QDBusMessage message = helperCall("Save");
    message << QString::fromStdString(document);
    // Rule syncs are not asked for a password: polkit asks only where its policy says so.
    message.setInteractiveAuthorizationAllowed(true);
    call(message, saveTimeoutMilliseconds, [this, completion = std::move(completion)](const QDBusMessage& answer) {
        std::optional<FilterPreferencesError> error;
        if (answer.type() != QDBusMessage::ReplyMessage) {
            error = FilterPreferencesError{answer.errorMessage().toStdString()};
        }
        mainExecutor_.async([completion, error = std::move(error)] {
            if (completion) completion(error);
        });
    });
}

}  // namespace corvagate::platform

#include "platform/system-bus/FilterPreferencesClient.hpp"

#include <QDBusError>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QString>

#include <condition_variable>
#include <mutex>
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

// The way back from the parsing workers to the client on the main executor. Closed when the client
// goes: a parse under way is waited for, and no result reaches the client after that.
class FilterPreferencesClient::ParsedReturn : public std::enable_shared_from_this<ParsedReturn> {
public:
    ParsedReturn(Executor& executor, FilterPreferencesClient& client) : executor_(executor), client_(&client) {}

    // False once closed: the parse need not run.
    bool begin() {
        const std::lock_guard lock(mutex_);
        if (client_ == nullptr) return false;
        ++running_;
        return true;
    }
    void finish(std::uint64_t load, FilterPreferencesLoadResult result) {
        const std::lock_guard lock(mutex_);
        --running_;
        if (client_ != nullptr) {
            executor_.async([self = shared_from_this(), load, result = std::move(result)]() mutable {
                // On the main executor, where the client is closed too.
                if (self->client_ != nullptr) self->client_->finishLoad(load, std::move(result));
            });
        }
        finished_.notify_all();
    }
    void close() {
        std::unique_lock lock(mutex_);
        client_ = nullptr;
        finished_.wait(lock, [this] { return running_ == 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable finished_;
    Executor& executor_;
    FilterPreferencesClient* client_;
    int running_ = 0;
};

FilterPreferencesClient::FilterPreferencesClient(Executor& mainExecutor, QDBusConnection connection,
                                                 WorkerThreads& parseWorkers)
    : mainExecutor_(mainExecutor),
      connection_(std::move(connection)),
      parseWorkers_(parseWorkers),
      context_(std::make_unique<QObject>()),
      parsedReturn_(std::make_shared<ParsedReturn>(mainExecutor, *this)) {}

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
        parseWorkers_.run([back = parsedReturn_, load, answer] {
            if (back->begin()) back->finish(load, parsedLoadAnswer(answer));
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

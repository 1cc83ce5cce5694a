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

}  // namespace

FilterPreferencesClient::FilterPreferencesClient(Executor& mainExecutor, QDBusConnection connection)
    : mainExecutor_(mainExecutor), connection_(std::move(connection)), context_(std::make_unique<QObject>()) {}

FilterPreferencesClient::~FilterPreferencesClient() = default;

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
    call(helperCall("Load"), loadTimeoutMilliseconds,
         [this, completion = std::move(completion)](const QDBusMessage& answer) {
             FilterPreferencesLoadResult result = FilterPreferencesError{};
             if (answer.type() != QDBusMessage::ReplyMessage) {
                 result = FilterPreferencesError{answer.errorMessage().toStdString()};
             } else {
                 try {
                     const QByteArray text = answer.arguments().value(0).toString().toUtf8();
                     result = FilterConfigurationFile::parsePreferences(
                         std::string_view(text.constData(), static_cast<std::size_t>(text.size())));
                 } catch (const JsonReadError& error) {
                     result = FilterPreferencesError{std::string("The content filter configuration cannot be read: ") +
                                                     error.what()};
                 }
             }
             mainExecutor_.async([completion, result = std::move(result)] {
                 if (completion) completion(result);
             });
         });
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

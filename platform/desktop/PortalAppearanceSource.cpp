/*
 * Reads the colour scheme from the desktop portal over D-Bus, then follows its change signal. The
 * constructor's first read and each later signal go through the same unwrapping and mapping, and
 * an unusable value leaves the current preference alone. The factory at the end lets the
 * environment override take the portal's place.
 */
#include "platform/desktop/PortalAppearanceSource.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariant>

namespace corvagate::platform {

namespace {

const QString kService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString kPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString kInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString kNamespace = QStringLiteral("org.freedesktop.appearance");
const QString kKey = QStringLiteral("color-scheme");
constexpr int kReadTimeoutMilliseconds = 500;

// Read answers a variant inside a variant (older portals) or the value inside one variant.
std::optional<ColorSchemePreference> preferenceFromVariant(QVariant value) {
    // Unwraps any depth, so both shapes of answer end at the bare number.
    while (value.userType() == qMetaTypeId<QDBusVariant>()) {
        value = qvariant_cast<QDBusVariant>(value).variant();
    }
    bool ok = false;
    const unsigned number = value.toUInt(&ok);
    if (!ok) return std::nullopt;
    return colorSchemeFromPortalValue(number);
}

}  // namespace

PortalAppearanceSource::PortalAppearanceSource(QObject* parent) : QObject(parent) {
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected()) return;

    QDBusMessage read = QDBusMessage::createMethodCall(kService, kPath, kInterface, QStringLiteral("Read"));
    read << kNamespace << kKey;
    const QDBusMessage reply = bus.call(read, QDBus::Block, kReadTimeoutMilliseconds);
    // An error reply or a timeout is no ReplyMessage and leaves the default.
    if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
        if (auto preference = preferenceFromVariant(reply.arguments().constFirst())) preference_ = *preference;
    }
    // Reached even when the read failed. The slot is found by its text signature, which must match
    // the declared parameters.
    bus.connect(kService, kPath, kInterface, QStringLiteral("SettingChanged"), this,
                SLOT(settingChanged(QString, QString, QDBusVariant)));
}

void PortalAppearanceSource::setChangeHandler(ChangeHandler handler) { handler_ = std::move(handler); }

void PortalAppearanceSource::settingChanged(const QString& settingNamespace, const QString& key,
                                            const QDBusVariant& value) {
    if (settingNamespace != kNamespace || key != kKey) return;
    const auto preference = preferenceFromVariant(value.variant());
    // A repeated value must not call the handler.
    if (!preference || *preference == preference_) return;
    // Stored first, since the handler may ask colorScheme().
    preference_ = *preference;
    if (handler_) handler_();
}

std::unique_ptr<AppearanceSource> makeDesktopAppearanceSource() {
    if (const char* text = std::getenv(std::string(kAppearanceOverrideVariable).c_str())) {
        // An unrecognised text falls through to the portal.
        if (auto preference = colorSchemeFromOverride(text))
            return std::make_unique<FixedAppearanceSource>(*preference);
    }
    return std::make_unique<PortalAppearanceSource>();
}

}  // namespace corvagate::platform

#pragma once

// The desktop portal's "color-scheme" setting (namespace "org.freedesktop.appearance") on the
// session bus, read at construction and followed through the portal's SettingChanged signal. Qt
// 6.4 offers no colour-scheme API of its own. Without a session bus or a portal the preference is
// "no preference", which draws light.

#include <memory>

#include <QObject>
#include <QString>

#include "platform/desktop/AppearanceSource.hpp"

class QDBusVariant;

namespace corvagate::platform {

class PortalAppearanceSource final : public QObject, public AppearanceSource {
    Q_OBJECT

public:
    // Needs a QCoreApplication. The first read waits at most half a second for the portal.
    explicit PortalAppearanceSource(QObject* parent = nullptr);

    ColorSchemePreference colorScheme() const override { return preference_; }
    void setChangeHandler(ChangeHandler handler) override;

private slots:
    void settingChanged(const QString& settingNamespace, const QString& key, const QDBusVariant& value);

private:
    ColorSchemePreference preference_ = ColorSchemePreference::noPreference;
    ChangeHandler handler_;
};

// CORVAGATE_APPEARANCE ("dark" or "light") when set, else the portal.
std::unique_ptr<AppearanceSource> makeDesktopAppearanceSource();

}  // namespace corvagate::platform

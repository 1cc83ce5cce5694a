#pragma once

// The tray item on Qt (QSystemTrayIcon, the freedesktop StatusNotifierItem or XEmbed tray). The
// symbol is drawn by whoever owns the item, through the icon provider. Qt signals no tray that
// appears later: a wait for one asks again every `pollInterval`. (Qt decides once per process whether
// a StatusNotifier host is there; a tray that appears later is found through its XEmbed selection.)

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <QIcon>

#include "platform/desktop/StatusItemPort.hpp"

class QSystemTrayIcon;
class QTimer;

namespace corvagate::platform {

class QtStatusItem final : public StatusItemPort {
public:
    using IconProvider = std::function<QIcon(const std::string& symbol)>;
    // Whether the desktop has a tray now; QSystemTrayIcon::isSystemTrayAvailable() by default.
    using Availability = std::function<bool()>;

    explicit QtStatusItem(IconProvider icons, Availability availability = {},
                          std::chrono::milliseconds pollInterval = std::chrono::seconds(2));
    ~QtStatusItem() override;

    bool isAvailable() const override;
    void setTitle(const std::string& title) override;
    void setSymbol(const std::string& symbol) override;
    void setActivationHandler(std::function<void()> handler) override;
    void show() override;
    void whenAvailable(std::function<void()> handler) override;

private:
    IconProvider icons_;
    Availability availability_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::unique_ptr<QTimer> poll_;
    std::function<void()> handler_;
    std::function<void()> availableHandler_;
};

}  // namespace corvagate::platform

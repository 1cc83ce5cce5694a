#pragma once

// The tray item on Qt (QSystemTrayIcon, the freedesktop StatusNotifierItem or XEmbed tray). The
// symbol is drawn by whoever owns the item, through the icon provider.

#include <functional>
#include <memory>
#include <string>

#include <QIcon>

#include "platform/desktop/StatusItemPort.hpp"

class QSystemTrayIcon;

namespace corvagate::platform {

class QtStatusItem final : public StatusItemPort {
public:
    using IconProvider = std::function<QIcon(const std::string& symbol)>;

    explicit QtStatusItem(IconProvider icons);
    ~QtStatusItem() override;

    bool isAvailable() const override;
    void setTitle(const std::string& title) override;
    void setSymbol(const std::string& symbol) override;
    void setActivationHandler(std::function<void()> handler) override;
    void show() override;

private:
    IconProvider icons_;
    std::unique_ptr<QSystemTrayIcon> tray_;
    std::function<void()> handler_;
};

}  // namespace corvagate::platform

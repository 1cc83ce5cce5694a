#include "platform/desktop/QtStatusItem.hpp"

#include <utility>

#include <QSystemTrayIcon>

namespace corvagate::platform {

QtStatusItem::QtStatusItem(IconProvider icons) : icons_(std::move(icons)), tray_(std::make_unique<QSystemTrayIcon>()) {
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, tray_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Context) return;
                         if (handler_) handler_();
                     });
}

QtStatusItem::~QtStatusItem() = default;

bool QtStatusItem::isAvailable() const { return QSystemTrayIcon::isSystemTrayAvailable(); }

void QtStatusItem::setTitle(const std::string& title) { tray_->setToolTip(QString::fromStdString(title)); }

void QtStatusItem::setSymbol(const std::string& symbol) {
    if (icons_) tray_->setIcon(icons_(symbol));
}

void QtStatusItem::setActivationHandler(std::function<void()> handler) { handler_ = std::move(handler); }

void QtStatusItem::show() {
    if (isAvailable()) tray_->show();
}

}  // namespace corvagate::platform

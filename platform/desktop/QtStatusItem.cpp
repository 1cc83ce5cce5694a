/*
 * Puts a tooltip, an icon and a click handler on one QSystemTrayIcon. Whether a tray exists is
 * asked through one predicate, by show() once and by the timer at each tick until the answer is
 * yes.
 */
#include "platform/desktop/QtStatusItem.hpp"

#include <utility>

#include <QSystemTrayIcon>
#include <QTimer>

namespace corvagate::platform {

QtStatusItem::QtStatusItem(IconProvider icons, Availability availability, std::chrono::milliseconds pollInterval)
    : icons_(std::move(icons)),
      availability_(availability ? std::move(availability) : [] { return QSystemTrayIcon::isSystemTrayAvailable(); }),
      tray_(std::make_unique<QSystemTrayIcon>()),
      poll_(std::make_unique<QTimer>()) {
    poll_->setInterval(pollInterval);
    QObject::connect(poll_.get(), &QTimer::timeout, poll_.get(), [this] {
        if (!isAvailable()) return;
        poll_->stop();
        // The slot is emptied before the call, and the timer is already stopped, so a handler that
        // calls whenAvailable() again starts a fresh wait that is not overwritten.
        if (auto handler = std::exchange(availableHandler_, {})) handler();
    });
    QObject::connect(tray_.get(), &QSystemTrayIcon::activated, tray_.get(),
                     [this](QSystemTrayIcon::ActivationReason reason) {
                         if (reason == QSystemTrayIcon::Context) return;
                         if (handler_) handler_();
                     });
}

QtStatusItem::~QtStatusItem() = default;

bool QtStatusItem::isAvailable() const { return availability_(); }

void QtStatusItem::setTitle(const std::string& title) { tray_->setToolTip(QString::fromStdString(title)); }

void QtStatusItem::setSymbol(const std::string& symbol) {
    if (icons_) tray_->setIcon(icons_(symbol));
}

void QtStatusItem::setActivationHandler(std::function<void()> handler) { handler_ = std::move(handler); }

void QtStatusItem::show() {
    // Without a tray the request is not remembered: show() has to be called again once one is
    // found.
    if (isAvailable()) tray_->show();
}

void QtStatusItem::whenAvailable(std::function<void()> handler) {
    availableHandler_ = std::move(handler);
    // The first look comes one interval later, even if a tray is already there.
    poll_->start();
}

}  // namespace corvagate::platform

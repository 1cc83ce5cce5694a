#include "platform/desktop/QtPromptWindow.hpp"

#include <QApplication>
#include <QCloseEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

namespace corvagate::platform {

namespace {

class PromptWindowWidget final : public QWidget {
public:
    PromptWindowWidget() : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint) {
        setAttribute(Qt::WA_TranslucentBackground, true);
    }

protected:
    // A person answers every prompt by a choice of their own: a close request (Alt+F4, the window
    // manager's close button) would only hide the window while its prompts wait. The presenter puts
    // the window away by hiding it, which asks nothing of this.
    void closeEvent(QCloseEvent* event) override { event->ignore(); }

    // Movable by its background: a press that no child took starts a drag.
    void mousePressEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton) dragOffset_ = event->globalPosition().toPoint() - pos();
    }
    void mouseMoveEvent(QMouseEvent* event) override {
        if ((event->buttons() & Qt::LeftButton) != 0) move(event->globalPosition().toPoint() - dragOffset_);
    }

private:
    QPoint dragOffset_;
};

}  // namespace

QtPromptWindow::QtPromptWindow(QWidget* content, const PromptWindowIdentity& identity, QSize size, QSize minimum)
    : window_(std::make_unique<PromptWindowWidget>()), minimum_(minimum) {
    window_->setObjectName(identity.identifier);
    window_->setWindowTitle(identity.title);
    window_->setAccessibleName(identity.title);
    window_->setAccessibleDescription(identity.identifier);
    auto* layout = new QVBoxLayout(window_.get());
    layout->setContentsMargins(0, 0, 0, 0);
    content->setObjectName(identity.hostIdentifier);
    content->setParent(window_.get());
    layout->addWidget(content);
    fitToScreen();
    window_->resize(size.boundedTo(availableSize()));
}

QtPromptWindow::~QtPromptWindow() = default;

QWidget* QtPromptWindow::window() const { return window_.get(); }

bool QtPromptWindow::isVisible() const { return window_->isVisible(); }

bool QtPromptWindow::isKey() const { return window_->isActiveWindow(); }

bool QtPromptWindow::isMain() const { return window_->isActiveWindow(); }

WindowFrame QtPromptWindow::frame() const {
    const QRect geometry = window_->geometry();
    return {static_cast<double>(geometry.x()), static_cast<double>(geometry.y()), static_cast<double>(geometry.width()),
            static_cast<double>(geometry.height())};
}

std::string QtPromptWindow::title() const { return window_->windowTitle().toStdString(); }

unsigned long QtPromptWindow::occlusionState() const {
    return window_->isVisible() && !window_->isMinimized() ? 2UL : 0UL;
}

QScreen* QtPromptWindow::screen() const {
    return window_->screen() != nullptr ? window_->screen() : QGuiApplication::primaryScreen();
}

QSize QtPromptWindow::availableSize() const {
    QScreen* on = screen();
    return on != nullptr ? on->availableGeometry().size() : QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
}

// The window never asks for more than the screen leaves free beside its panels: on a small screen
// the content scrolls instead of running off the bottom edge.
void QtPromptWindow::fitToScreen() { window_->setMinimumSize(minimum_.boundedTo(availableSize())); }

void QtPromptWindow::setFrame(const WindowFrame& frame) {
    fitToScreen();
    const QSize size = QSize(static_cast<int>(frame.width), static_cast<int>(frame.height)).boundedTo(availableSize());
    window_->setGeometry(QRect(QPoint(static_cast<int>(frame.x), static_cast<int>(frame.y)), size));
}

void QtPromptWindow::center() {
    QScreen* on = screen();
    if (on == nullptr) return;
    QRect geometry = window_->geometry();
    geometry.moveCenter(on->availableGeometry().center());
    window_->move(geometry.topLeft());
}

// Changing a window flag hides a shown window; show it again so the change is not a hide.
void QtPromptWindow::setFlag(int flag, bool on) {
    const auto windowFlag = static_cast<Qt::WindowType>(flag);
    if (window_->windowFlags().testFlag(windowFlag) == on) return;
    const bool wasVisible = window_->isVisible();
    window_->setWindowFlag(windowFlag, on);
    if (wasVisible) window_->show();
}

void QtPromptWindow::setFloatingLevel() { setFlag(Qt::WindowStaysOnTopHint, true); }

void QtPromptWindow::setCollectionBehavior(unsigned behavior) { collectionBehavior_ = behavior; }

void QtPromptWindow::setExcludedFromWindowsMenu(bool excluded) { excludedFromWindowsMenu_ = excluded; }

void QtPromptWindow::showWindow() { window_->show(); }

void QtPromptWindow::makeKeyAndOrderFront() {
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void QtPromptWindow::orderFrontRegardless() { window_->raise(); }

void QtPromptWindow::orderOut() { window_->hide(); }

std::size_t QtPromptWindow::applicationWindowCount() const {
    std::size_t count = 0;
    for (const QWidget* widget : QApplication::topLevelWidgets()) {
        if (widget->isWindow()) ++count;
    }
    return count;
}

void QtPromptWindow::setActivationPolicy(ActivationPolicy policy) {
    setFlag(Qt::Tool, policy == ActivationPolicy::accessory);
}

void QtPromptWindow::activateIgnoringOtherApps() {
    if (window_->isVisible()) window_->activateWindow();
}

bool QtPromptWindow::activateRunningApplication() {
    if (!window_->isVisible()) return false;
    window_->raise();
    window_->activateWindow();
    return true;
}

void QtPromptWindow::unhide() {
    if (window_->isMinimized()) window_->showNormal();
}

}  // namespace corvagate::platform

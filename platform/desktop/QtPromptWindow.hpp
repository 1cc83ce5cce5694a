#pragma once

// The decision window on Qt: a frameless top-level window that draws nothing of its own (its
// content paints everything), can be dragged by its background, and stays above other windows
// once asked to float. It keeps within the available area of its screen, and refuses to be closed:
// only the presenter puts it away. The activation policy becomes a task-bar hint: accessory keeps the window
// out of the task bar. X11 and Wayland know no spaces or window menus, so the collection behaviour
// and the window-menu flag are kept but change nothing on screen.

#include <memory>

#include <QSize>
#include <QString>

#include "platform/desktop/PromptWindowPort.hpp"

class QScreen;
class QWidget;

namespace corvagate::platform {

struct PromptWindowIdentity {
    QString identifier;      // the window's object name and accessible description
    QString title;           // the window title and accessible name
    QString hostIdentifier;  // the object name of the widget that hosts the content
};

class QtPromptWindow final : public PromptWindowPort {
public:
    // Takes `content` over. The window starts hidden at `size`, never smaller than `minimum`; neither
    // is ever larger than the screen's available area.
    QtPromptWindow(QWidget* content, const PromptWindowIdentity& identity, QSize size, QSize minimum);
    ~QtPromptWindow() override;

    QWidget* window() const;

    bool isVisible() const override;
    bool isKey() const override;
    bool isMain() const override;
    WindowFrame frame() const override;
    std::string title() const override;
    unsigned long occlusionState() const override;

    void setFrame(const WindowFrame& frame) override;
    void center() override;
    void setFloatingLevel() override;
    void setCollectionBehavior(unsigned behavior) override;
    void setExcludedFromWindowsMenu(bool excluded) override;
    void showWindow() override;
    void makeKeyAndOrderFront() override;
    void orderFrontRegardless() override;
    void orderOut() override;

    std::size_t applicationWindowCount() const override;
    void setActivationPolicy(ActivationPolicy policy) override;
    void activateIgnoringOtherApps() override;
    bool activateRunningApplication() override;
    void unhide() override;

private:
    void setFlag(int flag, bool on);
    QScreen* screen() const;
    QSize availableSize() const;
    void fitToScreen();

    std::unique_ptr<QWidget> window_;
    QSize minimum_;
    unsigned collectionBehavior_ = 0;
    bool excludedFromWindowsMenu_ = false;
};

}  // namespace corvagate::platform

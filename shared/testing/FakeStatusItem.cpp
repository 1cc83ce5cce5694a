/*
 * Keeps what a tray item was told and lets the test play the desktop, by making the tray appear or
 * clicking. Handlers are called outside mutex_, because they may call back into the item.
 */
#include "testing/FakeStatusItem.hpp"

#include <utility>

namespace corvagate::platform {

void FakeStatusItem::setTitle(const std::string& title) {
    std::lock_guard lock(mutex_);
    title_ = title;
}

void FakeStatusItem::setSymbol(const std::string& symbol) {
    std::lock_guard lock(mutex_);
    symbol_ = symbol;
}

void FakeStatusItem::setActivationHandler(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
}

void FakeStatusItem::show() {
    std::lock_guard lock(mutex_);
    // Without a tray this has no effect and is not remembered; show() has to be called again after
    // becomeAvailable().
    shown_ = available_;
}

void FakeStatusItem::whenAvailable(std::function<void()> handler) {
    std::lock_guard lock(mutex_);
    availableHandler_ = std::move(handler);
}

void FakeStatusItem::becomeAvailable() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        available_ = true;
        // Taken out as it is called, so a second becomeAvailable() calls nothing unless a new
        // handler was set.
        handler = std::exchange(availableHandler_, {});
    }
    if (handler) handler();
}

std::string FakeStatusItem::title() const {
    std::lock_guard lock(mutex_);
    return title_;
}

std::string FakeStatusItem::symbol() const {
    std::lock_guard lock(mutex_);
    return symbol_;
}

bool FakeStatusItem::isShown() const {
    std::lock_guard lock(mutex_);
    return shown_;
}

void FakeStatusItem::click() {
    std::function<void()> handler;
    {
        std::lock_guard lock(mutex_);
        // Copied, not taken, so every later click finds it too.
        handler = handler_;
    }
    if (handler) handler();
}

}  // namespace corvagate::platform

#pragma once

// A tray item that records what is asked of it.

#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop/StatusItemPort.hpp"

namespace corvagate::platform {

class FakeStatusItem final : public StatusItemPort {
public:
    explicit FakeStatusItem(bool available = true) : available_(available) {}
    bool isAvailable() const override {
        std::lock_guard lock(mutex_);
        return available_;
    }
    void setTitle(const std::string& title) override;
    void setSymbol(const std::string& symbol) override;
    void setActivationHandler(std::function<void()> handler) override;
    void show() override;
    void whenAvailable(std::function<void()> handler) override;

    // The desktop's tray appears: the waiting handler is called.
    void becomeAvailable();
    std::string title() const;
    std::string symbol() const;
    bool isShown() const;
    void click();

private:
    mutable std::mutex mutex_;
    bool available_;
    bool shown_ = false;
    std::string title_;
    std::string symbol_;
    std::function<void()> handler_;
    std::function<void()> availableHandler_;
};

}  // namespace corvagate::platform

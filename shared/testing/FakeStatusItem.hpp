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
    bool isAvailable() const override { return available_; }
    void setTitle(const std::string& title) override;
    void setSymbol(const std::string& symbol) override;
    void setActivationHandler(std::function<void()> handler) override;
    void show() override;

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
};

}  // namespace corvagate::platform

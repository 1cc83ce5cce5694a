#pragma once

// The agent's item in the desktop's tray: a title, a symbol and a click. Where the desktop has no
// tray the item is unavailable; the program keeps running without it until one appears (a panel
// that starts after the program, as at login).

#include <functional>
#include <mutex>
#include <string>

namespace corvagate::platform {

class StatusItemPort {
public:
    virtual ~StatusItemPort() = default;
    virtual bool isAvailable() const = 0;
    virtual void setTitle(const std::string& title) = 0;
    virtual void setSymbol(const std::string& symbol) = 0;
    // Called on the main thread when the user clicks the item.
    virtual void setActivationHandler(std::function<void()> handler) = 0;
    virtual void show() = 0;
    // Calls `handler` once, on the main thread, once the item is found available; replaces an earlier
    // handler that has not been called.
    virtual void whenAvailable(std::function<void()> handler) = 0;
};

}  // namespace corvagate::platform

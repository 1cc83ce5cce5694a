#pragma once

// The decision window as the prompt presenter drives it: the window's frame, level and ordering,
// and the application's activation around it. The desktop's own window manager has the last word
// on focus and stacking, so the presenter only logs what it reads back. QtPromptWindow is the real
// one; FakePromptWindow records the calls in order for tests.

#include <mutex>
#include <string>
#include <vector>

namespace corvagate::platform {

struct WindowFrame {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    friend bool operator==(const WindowFrame&, const WindowFrame&) = default;
};

// "{{x, y}, {width, height}}", with the numbers in their shortest form.
std::string describeFrame(const WindowFrame& frame);

// Regular: the program shows in the task bar; accessory: it lives only in the tray.
enum class ActivationPolicy { regular = 0, accessory = 1 };

// Window collection behaviours the presenter asks for, as bits.
inline constexpr unsigned kMoveToActiveSpace = 1U << 1;
inline constexpr unsigned kTransient = 1U << 3;
inline constexpr unsigned kFullScreenAuxiliary = 1U << 8;

class PromptWindowPort {
public:
    virtual ~PromptWindowPort() = default;

    // Window state.
    virtual bool isVisible() const = 0;
    virtual bool isKey() const = 0;
    virtual bool isMain() const = 0;
    virtual WindowFrame frame() const = 0;
    virtual std::string title() const = 0;
    // 2 ("visible") while any part may be on screen, else 0.
    virtual unsigned long occlusionState() const = 0;

    // Window operations.
    virtual void setFrame(const WindowFrame& frame) = 0;
    virtual void center() = 0;
    virtual void setFloatingLevel() = 0;
    virtual void setCollectionBehavior(unsigned behavior) = 0;
    virtual void setExcludedFromWindowsMenu(bool excluded) = 0;
    virtual void showWindow() = 0;
    virtual void makeKeyAndOrderFront() = 0;
    virtual void orderFrontRegardless() = 0;
    virtual void orderOut() = 0;

    // The application around the window.
    virtual std::size_t applicationWindowCount() const = 0;
    virtual void setActivationPolicy(ActivationPolicy policy) = 0;
    virtual void activateIgnoringOtherApps() = 0;
    // True when the application was activated.
    virtual bool activateRunningApplication() = 0;
    virtual void unhide() = 0;
};

}  // namespace corvagate::platform

#pragma once

// A decision window that records what is asked of it.

#include <mutex>
#include <string>
#include <vector>

#include "platform/desktop/PromptWindowPort.hpp"

namespace corvagate::platform {

// Records every operation by name ("setFrame 10 20 700 780", "center", ...); state follows the
// operations as a window manager that grants every request would.
class FakePromptWindow final : public PromptWindowPort {
public:
    explicit FakePromptWindow(std::string title = "CorvaGate Prompt");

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

    std::vector<std::string> calls() const;
    void clearCalls();
    ActivationPolicy activationPolicy() const;
    // Where the user dragged the window meanwhile.
    void moveTo(double x, double y);

private:
    void record(std::string call);

    mutable std::mutex mutex_;
    std::string title_;
    std::vector<std::string> calls_;
    WindowFrame frame_{0, 0, 700, 780};
    bool visible_ = false;
    bool key_ = false;
    ActivationPolicy policy_ = ActivationPolicy::regular;
};

}  // namespace corvagate::platform

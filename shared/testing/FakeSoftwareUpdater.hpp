#pragma once

// An updater that records what is asked of it, in order.

#include <string>
#include <vector>

#include "platform/system/SoftwareUpdater.hpp"

namespace corvagate::platform {

class FakeSoftwareUpdater final : public SoftwareUpdater {
public:
    void start() override { calls.push_back("start"); }
    bool automaticallyChecks() const override { return automaticallyChecks_; }
    void setAutomaticallyChecks(bool enabled) override {
        automaticallyChecks_ = enabled;
        calls.push_back(std::string("setAutomaticallyChecks(") + (enabled ? "true" : "false") + ")");
    }
    void checkForUpdates() override { calls.push_back("checkForUpdates"); }

    // "start", "setAutomaticallyChecks(true|false)", "checkForUpdates".
    std::vector<std::string> calls;

private:
    bool automaticallyChecks_ = false;
};

}  // namespace corvagate::platform

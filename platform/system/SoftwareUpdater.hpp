#pragma once

// The stand-in for a software-update framework's standard updater: started once, checks on its own
// schedule while its automatic flag is on, and runs a user-visible check when asked. Linux programs
// are updated by the package manager or by install.sh, so this system downloads nothing:
// LoggingSoftwareUpdater keeps the flag and logs every call under its name in texts, "CorvaGate
// Update". Tests use FakeSoftwareUpdater, which records the calls.
//
// A bundle offers updates through two keys of its Info.plist: the feed address under
// `feedURLKey` and the base64 public key that signs the feed under `publicKeyKey`.

#include <string_view>

namespace corvagate::platform {

class SoftwareUpdater {
public:
    static constexpr std::string_view displayName = "CorvaGate Update";
    static constexpr std::string_view feedURLKey = "CGUpdateFeedURL";
    static constexpr std::string_view publicKeyKey = "CGUpdatePublicKey";

    virtual ~SoftwareUpdater() = default;

    virtual void start() = 0;
    virtual bool automaticallyChecks() const = 0;
    virtual void setAutomaticallyChecks(bool enabled) = 0;
    // A manual check that the user sees, whether or not the updater was started.
    virtual void checkForUpdates() = 0;
};

// Main thread only. Downloads nothing; every call is logged in the `app` category.
class LoggingSoftwareUpdater final : public SoftwareUpdater {
public:
    void start() override;
    bool automaticallyChecks() const override { return automaticallyChecks_; }
    void setAutomaticallyChecks(bool enabled) override;
    void checkForUpdates() override;

private:
    bool started_ = false;
    // As a framework that was never told otherwise has it.
    bool automaticallyChecks_ = false;
};

}  // namespace corvagate::platform

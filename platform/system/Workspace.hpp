#pragma once

// Where the main application sends the user to approve its extensions: the system's settings, at a
// pane it names. Linux has no such pane (approval is the administrator prompt that activation
// raises), so the Linux workspace offers no location and opens nothing.

#include <optional>
#include <string>
#include <vector>

namespace corvagate::platform {

class Workspace {
public:
    virtual ~Workspace() = default;

    // The settings panes to try, in order: extensions and login items, privacy and security, its
    // privacy section.
    virtual std::vector<std::string> systemSettingsLocations() const = 0;
    // The settings application itself, for when no pane opened; nothing where there is none.
    virtual std::optional<std::string> systemSettingsApplication() const = 0;
    // Whether the location opened.
    virtual bool open(const std::string& location) = 0;
};

class LinuxWorkspace final : public Workspace {
public:
    static LinuxWorkspace& shared();

    std::vector<std::string> systemSettingsLocations() const override { return {}; }
    std::optional<std::string> systemSettingsApplication() const override { return std::nullopt; }
    bool open(const std::string& /*location*/) override { return false; }
};

}  // namespace corvagate::platform

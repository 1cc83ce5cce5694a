#pragma once

// A workspace whose locations and answers a test sets; it records what it was asked to open.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/system/Workspace.hpp"

namespace corvagate::platform {

class FakeWorkspace final : public Workspace {
public:
    std::vector<std::string> systemSettingsLocations() const override { return locations; }
    std::optional<std::string> systemSettingsApplication() const override { return application; }
    bool open(const std::string& location) override {
        opened.push_back(location);
        return opens.contains(location);
    }

    std::vector<std::string> locations;
    std::optional<std::string> application;
    // The locations that open.
    std::set<std::string> opens;
    std::vector<std::string> opened;
};

}  // namespace corvagate::platform

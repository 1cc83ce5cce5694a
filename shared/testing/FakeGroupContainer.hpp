/*
 * Looks up group directories in a map the test fills; a path is returned as it was set, without
 * creating it or checking that it exists.
 */
#pragma once

// Group containers a test sets up.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/GroupContainer.hpp"

namespace corvagate::platform {

class FakeGroupContainer final : public GroupContainer {
public:
    void setContainerDirectory(const std::string& groupIdentifier, std::filesystem::path directory) {
        directories_[groupIdentifier] = std::move(directory);
    }

    std::optional<std::filesystem::path> containerDirectory(std::string_view groupIdentifier) const override {
        // The map is searched by std::string, so the view is copied for the lookup.
        const auto found = directories_.find(std::string(groupIdentifier));
        if (found == directories_.end()) return std::nullopt;
        return found->second;
    }

private:
    std::map<std::string, std::filesystem::path> directories_;
};

}  // namespace corvagate::platform

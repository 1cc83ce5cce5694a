#pragma once

// The system-managed directory that programs of one application group share. Linux has no such
// thing, so the real implementation never gives one and callers use their fallback location.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace corvagate::platform {

class GroupContainer {
public:
    virtual ~GroupContainer() = default;

    // The container directory of the group for the calling program, when the system gives one.
    virtual std::optional<std::filesystem::path> containerDirectory(std::string_view groupIdentifier) const = 0;
};

class LinuxGroupContainer final : public GroupContainer {
public:
    static LinuxGroupContainer& shared();

    std::optional<std::filesystem::path> containerDirectory(std::string_view groupIdentifier) const override;
};

}  // namespace corvagate::platform

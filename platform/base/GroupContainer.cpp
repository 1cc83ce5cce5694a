/*
 * Keeps one process-wide object, built on first use, whose lookup ignores the group identifier and
 * answers with nothing.
 */
#include "platform/base/GroupContainer.hpp"

namespace corvagate::platform {

LinuxGroupContainer& LinuxGroupContainer::shared() {
    static LinuxGroupContainer groupContainer;
    return groupContainer;
}

std::optional<std::filesystem::path> LinuxGroupContainer::containerDirectory(std::string_view) const {
    return std::nullopt;
}

}  // namespace corvagate::platform

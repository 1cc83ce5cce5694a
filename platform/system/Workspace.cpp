/*
 * Holds the process's one workspace, built on first use.
 */
#include "platform/system/Workspace.hpp"

namespace corvagate::platform {

LinuxWorkspace& LinuxWorkspace::shared() {
    static LinuxWorkspace workspace;
    return workspace;
}

}  // namespace corvagate::platform

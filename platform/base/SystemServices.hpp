#pragma once

// The real platform services of one program, made once in its main and handed down by reference,
// so that no library reaches for a process-wide instance of its own.

#include "platform/base/Clock.hpp"
#include "platform/base/ConsoleUser.hpp"
#include "platform/base/FileSystem.hpp"
#include "platform/base/GroupContainer.hpp"
#include "platform/base/ProcessInformation.hpp"
#include "platform/base/UuidSource.hpp"

namespace corvagate::platform {

struct SystemServices {
    SystemServices(int argc, const char* const* argv) : processInformation(argc, argv) {}
    SystemServices(const SystemServices&) = delete;
    SystemServices& operator=(const SystemServices&) = delete;

    LinuxFileSystem fileSystem;
    SystemClock clock;
    RandomUuidSource uuidSource;
    SystemProcessInformation processInformation;
    LinuxConsoleUser consoleUser{LinuxConsoleUser::defaultSeatStatePath, fileSystem};
    LinuxGroupContainer groupContainer;
};

}  // namespace corvagate::platform

#pragma once

// The real platform services of one program, made once in its main and handed down by reference,
// so that no library reaches for a process-wide instance of its own.

#include "platform/Clock.hpp"
#include "platform/ConsoleUser.hpp"
#include "platform/FileSystem.hpp"
#include "platform/GroupContainer.hpp"
#include "platform/ProcessInformation.hpp"
#include "platform/UuidSource.hpp"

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

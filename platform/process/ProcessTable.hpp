#pragma once

// Facts about a running process by its pid, for a program that attributes work to a process it did
// not start (the network filter's live lookup of a flow's process and its ancestors).
//
// A handle reads one process only: on Linux it keeps the process's /proc/<pid>/stat open, so once
// that process has been reaped reading its start time fails instead of describing a new process
// that was given the same pid. A caller that must know the pid still names the process it means
// compares the start time (the pid version of its audit token, platform/process/ProcessAuditToken.hpp)
// before and after the reads it relies on.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/process/EndpointSecurity.hpp"
#include "platform/process/PathLookups.hpp"
#include "platform/process/ProcProcess.hpp"

namespace corvagate::platform {

// A program image as a process runs it: the executable's path and its file, both of one and the
// same file. The path is empty where the process has none here: where the text /proc shows does not
// name that very file in the reader's mount namespace (PathLookups.hpp).
struct ProcessImage {
    std::string executablePath;
    ProcExecutableFile file;  // what the code-directory hash's stand-in is made of

    friend bool operator==(const ProcessImage&, const ProcessImage&) = default;
};

class ProcessHandle {
public:
    virtual ~ProcessHandle() = default;

    // Clock ticks since boot (field 22 of /proc/<pid>/stat); absent once the process is gone.
    virtual std::optional<std::uint64_t> startTimeTicks() const = 0;
    // The file of the program image the process runs (stat of /proc/<pid>/exe): what tells images
    // apart, whatever paths they go by. Absent for kernel threads and processes gone.
    virtual std::optional<ProcExecutableFile> executableFile() const = 0;
    // The image the process runs, path and file read from one opening of its executable, so that an
    // exec meanwhile cannot pair one image's path with another's file; absent as for the file.
    virtual std::optional<ProcessImage> image() const = 0;
};

class ProcessTable {
public:
    virtual ~ProcessTable() = default;

    // Absent when there is no such process (or it cannot be looked at). Thread-safe.
    virtual std::unique_ptr<ProcessHandle> open(pid_t pid) const = 0;
    // The file of the image the pid runs now, with no handle kept: what a caller that already knows
    // the process's start time checks a remembered image against. Thread-safe.
    virtual std::optional<ProcExecutableFile> executableFile(pid_t pid) const;
    // The process as the process observer's reader describes an exec of it now
    // (describeRunningProcess in EndpointSecurity.hpp): all of it one process, the one the pid named
    // when the reading began, which the caller tells by the pid version of its token. Thread-safe.
    virtual std::optional<EndpointSecurityExecEvent> describe(pid_t pid) const = 0;
};

class ProcProcessTable final : public ProcessTable {
public:
    // `pathLookups` finish the walks of paths the cache cannot (unset: PathLookups::shared()); they
    // must outlive the table.
    explicit ProcProcessTable(std::filesystem::path procRoot = "/proc", const PathLookups* pathLookups = nullptr)
        : procRoot_(std::move(procRoot)), pathLookups_(pathLookups) {}

    // The process-wide instance over /proc.
    static const ProcProcessTable& shared();

    std::unique_ptr<ProcessHandle> open(pid_t pid) const override;
    // One stat.
    std::optional<ProcExecutableFile> executableFile(pid_t pid) const override;
    std::optional<EndpointSecurityExecEvent> describe(pid_t pid) const override;

private:
    const PathLookups& pathLookups() const { return pathLookups_ ? *pathLookups_ : PathLookups::shared(); }

    std::filesystem::path procRoot_;
    const PathLookups* pathLookups_;
};

}  // namespace corvagate::platform

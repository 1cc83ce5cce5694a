#pragma once

// One process as /proc shows it. The process's directory is opened once, and every read goes
// through that descriptor: once the process has been reaped, reads fail instead of describing a
// new process that was given the same pid.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvagate::platform {

// The fields of /proc/<pid>/stat that the programs use.
struct ProcProcessStat {
    pid_t pid = 0;
    std::string command;  // field 2 without its parentheses; may hold spaces and ")"
    char state = '?';
    pid_t parentPid = 0;
    pid_t processGroup = 0;
    pid_t session = 0;
    std::uint32_t ttyNumber = 0;       // field 7: the controlling terminal's device number, 0 for none
    std::uint32_t flags = 0;           // field 9: the kernel's PF_* bits
    std::uint64_t startTimeTicks = 0;  // field 22: start time in clock ticks since boot
    // Fields 49 less 48: the size of the argument area, each argument with its NUL. Absent where
    // the kernel shows no addresses (older kernels, readers without the right to trace).
    std::optional<std::uint64_t> argumentAreaBytes{};

    // PF_KTHREAD: a kernel thread has no program image and is not a process the observer reports.
    bool isKernelThread() const noexcept { return (flags & 0x00200000u) != 0; }

    friend bool operator==(const ProcProcessStat&, const ProcProcessStat&) = default;
};

// Real and effective ids from /proc/<pid>/status ("Uid:" and "Gid:" lines).
struct ProcProcessIds {
    std::uint32_t realUserID = 0;
    std::uint32_t effectiveUserID = 0;
    std::uint32_t realGroupID = 0;
    std::uint32_t effectiveGroupID = 0;

    friend bool operator==(const ProcProcessIds&, const ProcProcessIds&) = default;
};

// Identity and version of an executable file (or of a directory), as stat reports them.
struct ProcExecutableFile {
    std::uint32_t deviceMajor = 0;
    std::uint32_t deviceMinor = 0;
    std::uint64_t inode = 0;
    // The change time: what no user can set, unlike the modification time.
    std::int64_t changeSeconds = 0;
    std::uint32_t changeNanoseconds = 0;
    // The mount it was reached through (0: not known), by the id unique for the kernel's life where
    // the kernel has one (Linux 6.8), else by the id a later mount may be given again.
    std::uint64_t mountID = 0;
    bool uniqueMountID = false;

    friend bool operator==(const ProcExecutableFile&, const ProcExecutableFile&) = default;
};

std::optional<ProcProcessStat> parseProcStat(std::string_view text);
std::optional<ProcProcessIds> parseProcStatusIds(std::string_view text);
// NUL-separated arguments; a final piece without its NUL still counts.
std::vector<std::string> parseProcCommandLine(std::string_view text);

// The device path of a controlling terminal's number: "/dev/pts/N", "/dev/ttyN", "/dev/ttySN",
// "/dev/tty", "/dev/console", else "/dev/char/<major>:<minor>" (the name udev keeps for every
// character device). Absent for 0, which means no terminal.
std::optional<std::string> terminalPath(std::uint32_t ttyNumber);

// The identity of the file at `path` (relative to the open `directory`; "" for `directory` itself,
// which may be opened O_PATH), following a final symbolic link, from the attributes the kernel has
// cached: never waiting on a file system that may not answer.
std::optional<ProcExecutableFile> readExecutableFile(int directory, const char* path);

// The target of the symbolic link at `path` (relative to the open `directory`, or AT_FDCWD); absent
// when it cannot be read or is longer than PATH_MAX.
std::optional<std::string> readSymbolicLink(int directory, const char* path);

// Whether the absolute `path`, looked up in the calling thread's mount namespace, names the file or
// directory `file` identifies (its device and inode). What /proc shows as a process's executable or
// working directory is the path in the process's own mount namespace, which may name another file
// here, or nothing: only a path that names the very file is the process's path for this reader.
// The lookup takes only directory entries the kernel has cached, so that no file system is waited
// on: absent where that walk cannot finish, which is every time on a file system that asks its
// server whether an entry still stands once its time is up (FUSE, NFS, CIFS, 9p, and overlays over
// them). Kernels before 5.12 cannot keep a lookup to the cache, and there it is an ordinary one.
// PathLookups.hpp finishes such a walk where no file system can hold it up.
std::optional<bool> pathNamesFileFromCache(const std::string& path, const ProcExecutableFile& file);
// The identity of the file or directory the absolute `path` names, by an ordinary lookup in the
// calling thread's mount namespace: one that waits for whatever file system it walks, for ever if
// that one never answers.
std::optional<ProcExecutableFile> fileAtPathWaiting(const std::string& path);

// The script an interpreter runs, from the file name the process was started with (`fileName`, as
// given to execve): that name when the kernel handed it to the interpreter as its first or second
// argument and it is not the executable itself. Relative names are joined to the working directory.
// The name and the arguments must be the kernel's record of the exec: a process can rewrite both
// in its memory (AT_EXECFN and the argument area) once it runs, and a read of its memory can be
// made to wait for ever, so no reader here takes them from there.
std::optional<std::string> scriptOfExecutedFile(const std::optional<std::string>& fileName,
                                                const std::vector<std::string>& arguments,
                                                const std::optional<std::string>& executablePath,
                                                const std::optional<std::string>& workingDirectory);

class ProcProcess {
public:
    // Absent when the process's directory cannot be opened (no such process, /proc not mounted).
    static std::optional<ProcProcess> open(pid_t pid, const std::filesystem::path& procRoot = "/proc");

    ProcProcess(ProcProcess&& other) noexcept;
    ProcProcess& operator=(ProcProcess&& other) noexcept;
    ProcProcess(const ProcProcess&) = delete;
    ProcProcess& operator=(const ProcProcess&) = delete;
    ~ProcProcess();

    pid_t pid() const noexcept { return pid_; }

    std::optional<ProcProcessStat> stat() const;
    std::optional<ProcProcessIds> ids() const;
    // "loginuid" and "sessionid": absent when the kernel keeps no audit ids. 4294967295 means unset.
    std::optional<std::uint32_t> auditUserID() const;
    std::optional<std::uint32_t> auditSessionID() const;
    // The target of "exe"; absent for kernel threads and for processes that have exited.
    std::optional<std::string> executablePath() const;
    // The executable file's identity (following "exe", which works even when it was deleted), from
    // the attributes the kernel has cached: never waiting on a file system that may not answer.
    std::optional<ProcExecutableFile> executableFile() const;
    // "cmdline", read up to `sizeCap` bytes (a longer command line loses its tail).
    std::optional<std::vector<std::string>> arguments(std::size_t sizeCap = 4u * 1024u * 1024u) const;
    // The same, unparsed: each argument followed by its NUL.
    std::optional<std::string> commandLine(std::size_t sizeCap) const;
    // The target of "cwd".
    std::optional<std::string> workingDirectory() const;
    // The working directory's identity ("cwd" followed), as executableFile() gives the executable's.
    std::optional<ProcExecutableFile> workingDirectoryFile() const;

private:
    ProcProcess(pid_t pid, int directory) : pid_(pid), directory_(directory) {}

    std::optional<std::string> readText(const char* name, std::size_t sizeCap) const;

    pid_t pid_ = 0;
    int directory_ = -1;
};

}  // namespace corvagate::platform

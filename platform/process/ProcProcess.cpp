/*
 * Reads what /proc shows of one process and turns it into typed values. A ProcProcess owns a
 * descriptor of the process's directory and reads each file relative to it, so its reads cannot
 * slip to another process that is later given the same pid. The stat and status parsers work on
 * plain text and give nothing when a field they need is missing or malformed. The path functions
 * compare files by device and inode, either from the kernel's cache alone or by a walk that may
 * wait.
 */
#include "platform/process/ProcProcess.hpp"

#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "foundation/NumberParsing.hpp"

namespace corvagate::platform {

namespace {

// A run of separators counts as one, so no field is empty. The views point into `text`, which must
// outlive them.
std::vector<std::string_view> splitFields(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t position = 0;
    while (position < text.size()) {
        while (position < text.size() && (text[position] == ' ' || text[position] == '\t' || text[position] == '\n'))
            ++position;
        const std::size_t start = position;
        while (position < text.size() && text[position] != ' ' && text[position] != '\t' && text[position] != '\n')
            ++position;
        if (position > start) fields.push_back(text.substr(start, position - start));
    }
    return fields;
}

// Reads at most `sizeCap` bytes; /proc files report a size of 0, so the size is not asked. The
// kernel makes each of the files read here whole and hands out as much as a read asks for, so a
// short read is their end: waiting for the empty read would cost a system call more per file.
std::optional<std::string> readDescriptor(int fd, std::size_t sizeCap) {
    std::string contents;
    char buffer[4096];
    while (contents.size() < sizeCap) {
        // With a cap of 64, "1000\n" comes back as 5 bytes of the 64 wanted and ends the loop
        // after one read. A file longer than the cap is cut there without a sign to the caller.
        const std::size_t wanted = std::min(sizeof buffer, sizeCap - contents.size());
        const ssize_t count = ::read(fd, buffer, wanted);
        if (count < 0) {
            // A signal interrupted the read before it gave anything, so it is tried again; other
            // errors drop what was read so far.
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        contents.append(buffer, static_cast<std::size_t>(count));
        if (static_cast<std::size_t>(count) < wanted) break;
    }
    return contents;
}

std::optional<std::uint32_t> parseAuditId(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    std::string_view value = *text;
    while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
    return parseInteger<std::uint32_t>(value);
}

}  // namespace

std::optional<ProcProcessStat> parseProcStat(std::string_view text) {
    // "pid (comm) state ppid ...": the command may hold anything, so it ends at the last ")".
    const std::size_t open = text.find('(');
    const std::size_t close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    const auto head = splitFields(text.substr(0, open));
    const auto pid = head.size() == 1 ? parseInteger<pid_t>(head[0]) : std::nullopt;
    const auto rest = splitFields(text.substr(close + 1));
    // rest[0] is field 3 (state); field n is rest[n - 3].
    if (!pid || rest.size() < 20 || rest[0].size() != 1) return std::nullopt;
    // `number` must lie between 3 and rest.size() + 2. The check for 20 entries above makes field
    // 22, rest[19], the last one that is sure to exist.
    const auto field = [&rest](std::size_t number) { return rest[number - 3]; };
    const auto parentPid = parseInteger<pid_t>(field(4));
    const auto processGroup = parseInteger<pid_t>(field(5));
    const auto session = parseInteger<pid_t>(field(6));
    // Stat prints this number signed: a minor number that reaches bit 31 makes it negative. It is
    // parsed as signed, and the cast below gives the same bits back for terminalPath.
    const auto ttyNumber = parseInteger<std::int32_t>(field(7));
    const auto flags = parseInteger<std::uint32_t>(field(9));
    const auto startTime = parseInteger<std::uint64_t>(field(22));
    if (!parentPid || !processGroup || !session || !ttyNumber || !flags || !startTime) return std::nullopt;

    ProcProcessStat stat;
    stat.pid = *pid;
    stat.command = std::string(text.substr(open + 1, close - open - 1));
    stat.state = field(3)[0];
    stat.parentPid = *parentPid;
    stat.processGroup = *processGroup;
    stat.session = *session;
    stat.ttyNumber = static_cast<std::uint32_t>(*ttyNumber);
    stat.flags = *flags;
    stat.startTimeTicks = *startTime;
    // Field 49 is rest[46], hence 47 entries. A shorter line is still accepted, without the size
    // of the argument area.
    if (rest.size() >= 47) {
        const auto argumentsStart = parseInteger<std::uint64_t>(field(48));
        const auto argumentsEnd = parseInteger<std::uint64_t>(field(49));
        // The kernel shows 0 where there is no address to give or the reader may not see it, so
        // the size stays unset. Equal addresses are a real, empty area of 0 bytes.
        if (argumentsStart && argumentsEnd && *argumentsStart != 0 && *argumentsEnd >= *argumentsStart)
            stat.argumentAreaBytes = *argumentsEnd - *argumentsStart;
    }
    return stat;
}

std::optional<ProcProcessIds> parseProcStatusIds(std::string_view text) {
    std::optional<std::pair<std::uint32_t, std::uint32_t>> users;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> groups;
    std::size_t position = 0;
    while (position < text.size()) {
        std::size_t end = text.find('\n', position);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(position, end - position);
        // For a last line without a newline this goes one past the end of the text, which ends the
        // loop.
        position = end + 1;
        const bool isUid = line.starts_with("Uid:");
        if (!isUid && !line.starts_with("Gid:")) continue;
        // "Uid:\treal\teffective\tsaved\tfilesystem"
        const auto fields = splitFields(line.substr(4));
        // "Uid:\t1000\t0\t0\t0", a set-user-ID root program started by user 1000, gives real 1000
        // and effective 0. One malformed line rejects the whole text.
        if (fields.size() < 2) return std::nullopt;
        const auto real = parseInteger<std::uint32_t>(fields[0]);
        const auto effective = parseInteger<std::uint32_t>(fields[1]);
        if (!real || !effective) return std::nullopt;
        (isUid ? users : groups) = std::pair{*real, *effective};
    }
    if (!users || !groups) return std::nullopt;
    return ProcProcessIds{users->first, users->second, groups->first, groups->second};
}

// Each NUL ends an argument: "ls\0-l\0" gives two, with no empty one after the last NUL, while
// "a\0\0b\0" keeps the empty one in the middle. Text cut off before a NUL still gives its last
// piece as an argument.
std::vector<std::string> parseProcCommandLine(std::string_view text) {
    std::vector<std::string> arguments;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\0', start);
        if (end == std::string_view::npos) end = text.size();
        arguments.emplace_back(text.substr(start, end - start));
        start = end + 1;
    }
    return arguments;
}

std::optional<std::string> terminalPath(std::uint32_t ttyNumber) {
    if (ttyNumber == 0) return std::nullopt;
    // The kernel's encoding of a device number in stat: minor bits 0-7 and 20-31, major bits 8-19.
    const std::uint32_t major = (ttyNumber >> 8) & 0xfffu;
    // The shift by 12 brings bits 20-31 down to 8-19, above the low eight. For example 34817
    // (0x8801) is major 136 and minor 1, so /dev/pts/1.
    const std::uint32_t minor = (ttyNumber & 0xffu) | ((ttyNumber >> 12) & 0xfff00u);
    // Each of the eight majors covers 256 terminals: major 137 with minor 2 is /dev/pts/258.
    if (major >= 136 && major <= 143) return "/dev/pts/" + std::to_string((major - 136) * 256 + minor);
    if (major == 4 && minor < 64) return "/dev/tty" + std::to_string(minor);
    // Serial lines share major 4 with the virtual consoles and start at minor 64, which is ttyS0.
    if (major == 4) return "/dev/ttyS" + std::to_string(minor - 64);
    if (major == 5 && minor == 0) return std::string("/dev/tty");
    if (major == 5 && minor == 1) return std::string("/dev/console");
    return "/dev/char/" + std::to_string(major) + ":" + std::to_string(minor);
}

std::optional<ProcProcess> ProcProcess::open(pid_t pid, const std::filesystem::path& procRoot) {
    if (pid <= 0) return std::nullopt;
    const std::filesystem::path directory = procRoot / std::to_string(pid);
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // The object takes over the descriptor, and its destructor closes it.
    return ProcProcess(pid, fd);
}

// The source is left with -1, so that its destructor does not close the descriptor that has moved
// here.
ProcProcess::ProcProcess(ProcProcess&& other) noexcept
    : pid_(other.pid_), directory_(std::exchange(other.directory_, -1)) {}

ProcProcess& ProcProcess::operator=(ProcProcess&& other) noexcept {
    // Without this check a move onto itself would close the very descriptor it is to keep.
    if (this != &other) {
        if (directory_ >= 0) ::close(directory_);
        pid_ = other.pid_;
        directory_ = std::exchange(other.directory_, -1);
    }
    return *this;
}

ProcProcess::~ProcProcess() {
    if (directory_ >= 0) ::close(directory_);
}

// Gives nothing once the process is gone. An exec keeps the pid and so this directory: two reads
// can show the process before and after it, and are not one snapshot.
std::optional<std::string> ProcProcess::readText(const char* name, std::size_t sizeCap) const {
    const int fd = ::openat(directory_, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::nullopt;
    auto contents = readDescriptor(fd, sizeCap);
    ::close(fd);
    return contents;
}

// Links are followed, so "exe" gives the file that runs, even one since deleted. An empty `path`
// asks about the descriptor `directory` itself.
std::optional<ProcExecutableFile> readExecutableFile(int directory, const char* path) {
    // Not in every C library's headers yet (Linux 6.8); older kernels give STATX_MNT_ID instead.
    constexpr unsigned uniqueMountID = 0x4000U;
    const int flags = AT_STATX_DONT_SYNC | (path[0] == '\0' ? AT_EMPTY_PATH : 0);
    struct ::statx status {};
    if (::statx(directory, path, flags, STATX_INO | STATX_CTIME | uniqueMountID, &status) != 0) return std::nullopt;
    // The mask says what the file system really filled in; without both inode number and change
    // time the file could not be told from another.
    if ((status.stx_mask & (STATX_INO | STATX_CTIME)) != (STATX_INO | STATX_CTIME)) return std::nullopt;
    ProcExecutableFile file{status.stx_dev_major, status.stx_dev_minor, status.stx_ino, status.stx_ctime.tv_sec,
                            status.stx_ctime.tv_nsec};
    if ((status.stx_mask & (uniqueMountID | STATX_MNT_ID)) != 0) {
        // Both kinds of id arrive in this one field. The flag keeps them apart, because only a
        // plain id can be given to another mount later.
        file.mountID = status.stx_mnt_id;
        file.uniqueMountID = (status.stx_mask & uniqueMountID) != 0;
    }
    return file;
}

std::optional<std::string> readSymbolicLink(int directory, const char* path) {
    // Read on the stack: the filter reads a process's image on every flow, and a target is short.
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(directory, path, target, sizeof target);
    // readlinkat cuts a long target silently, so a full buffer may hold only part of it and is
    // refused. It writes no NUL either, which is why the length is passed on.
    if (length < 0 || static_cast<std::size_t>(length) >= sizeof target) return std::nullopt;
    return std::string(target, static_cast<std::size_t>(length));
}

namespace {

// Change time and mount do not count here: a chmod, or the same file seen through a bind mount,
// leaves it the same file.
bool namesTheFile(const std::optional<ProcExecutableFile>& named, const ProcExecutableFile& file) {
    return named && named->deviceMajor == file.deviceMajor && named->deviceMinor == file.deviceMinor &&
           named->inode == file.inode;
}

std::optional<ProcExecutableFile> fileOpenedAt(const std::string& path, std::uint64_t resolve) {
    // A relative path would start at this process's own working directory, not at that of the
    // process it came from.
    if (path.empty() || path.front() != '/') return std::nullopt;
    open_how how{};
    // O_PATH only finds the file: it needs no read permission on it and does not wait on a FIFO or
    // open a device.
    how.flags = O_PATH | O_CLOEXEC;
    how.resolve = resolve;
    int found = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    // ENOSYS means a kernel without openat2, EINVAL one that does not know a flag in `resolve`.
    // The plain open then walks the path without those restrictions.
    if (found < 0 && (errno == ENOSYS || errno == EINVAL)) found = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (found < 0) return std::nullopt;
    // Asking the descriptor rather than the path avoids a second walk, which could end at another
    // file.
    std::optional<ProcExecutableFile> named = readExecutableFile(found, "");
    ::close(found);
    return named;
}

}  // namespace

// True or false is an answer, and nothing means that the cache could not finish the walk.
// PathLookups::namesFile then has fileAtPathWaiting do it on a reader.
std::optional<bool> pathNamesFileFromCache(const std::string& path, const ProcExecutableFile& file) {
    // A path that is not absolute is refused without a system call, so an EAGAIN left from earlier
    // would look like an unfinished walk.
    errno = 0;
    const std::optional<ProcExecutableFile> named = fileOpenedAt(path, RESOLVE_CACHED | RESOLVE_NO_MAGICLINKS);
    if (!named && errno == EAGAIN) return std::nullopt;
    return namesTheFile(named, file);
}

// May block for as long as a file system's server takes to answer, so it belongs on a thread that
// can be spared.
std::optional<ProcExecutableFile> fileAtPathWaiting(const std::string& path) {
    return fileOpenedAt(path, RESOLVE_NO_MAGICLINKS);
}

std::optional<ProcProcessStat> ProcProcess::stat() const {
    const auto text = readText("stat", 4096);
    if (!text) return std::nullopt;
    return parseProcStat(*text);
}

std::optional<ProcProcessIds> ProcProcess::ids() const {
    const auto text = readText("status", 64 * 1024);
    if (!text) return std::nullopt;
    return parseProcStatusIds(*text);
}

std::optional<std::uint32_t> ProcProcess::auditUserID() const { return parseAuditId(readText("loginuid", 64)); }

std::optional<std::uint32_t> ProcProcess::auditSessionID() const { return parseAuditId(readText("sessionid", 64)); }

// For a file deleted since the exec, the kernel adds " (deleted)" to this text, so it need not be
// a path that can be opened.
std::optional<std::string> ProcProcess::executablePath() const { return readSymbolicLink(directory_, "exe"); }

std::optional<ProcExecutableFile> ProcProcess::executableFile() const { return readExecutableFile(directory_, "exe"); }

// `sizeCap` counts bytes, not arguments; at the cap the last argument may be only a part.
std::optional<std::vector<std::string>> ProcProcess::arguments(std::size_t sizeCap) const {
    const auto text = commandLine(sizeCap);
    if (!text) return std::nullopt;
    return parseProcCommandLine(*text);
}

// A kernel thread or a zombie has an empty command line, which gives an empty string rather than
// nothing.
std::optional<std::string> ProcProcess::commandLine(std::size_t sizeCap) const { return readText("cmdline", sizeCap); }

std::optional<std::string> ProcProcess::workingDirectory() const { return readSymbolicLink(directory_, "cwd"); }

std::optional<ProcExecutableFile> ProcProcess::workingDirectoryFile() const {
    return readExecutableFile(directory_, "cwd");
}

std::optional<std::string> scriptOfExecutedFile(const std::optional<std::string>& fileName,
                                                const std::vector<std::string>& arguments,
                                                const std::optional<std::string>& executablePath,
                                                const std::optional<std::string>& workingDirectory) {
    // An interpreter started for a script gets "interpreter [option] script arguments...", the
    // script as it was named to execve.
    if (!fileName || fileName->empty()) return std::nullopt;
    // The kernel passes on at most one option from the "#!" line, so the script is argument 1 or
    // 2: "sh ./run.sh" or "python3 -u ./run.py".
    const bool handedOn =
        (arguments.size() > 1 && arguments[1] == *fileName) || (arguments.size() > 2 && arguments[2] == *fileName);
    if (!handedOn) return std::nullopt;
    std::filesystem::path script(*fileName);
    if (script.is_relative()) {
        if (!workingDirectory) return std::nullopt;
        script = std::filesystem::path(*workingDirectory) / script;
    }
    // Only the text is tidied, with symbolic links left unresolved: "./run.sh" in /srv/app becomes
    // "/srv/app/run.sh".
    std::string normal = script.lexically_normal().string();
    // A program given its own path as an argument, such as "/usr/bin/echo /usr/bin/echo", is no
    // script. An absent `executablePath` equals no text, so the script is then returned.
    if (normal == executablePath) return std::nullopt;
    return normal;
}

}  // namespace corvagate::platform

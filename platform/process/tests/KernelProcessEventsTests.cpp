/*
 * Checks two things about kernel process events: how raw record bytes become a
 * KernelProcessRecord, and which wakeup flag a new record gets. For the first, eventOf fills a
 * fixed event, a test adjusts its flags and lengths, and bytesOf or execBytesOf lays it out as one
 * contiguous buffer for decodeKernelProcessRecord. The expected records are written by hand from
 * the same numbers, so a value changed in a helper must change in the expectations too. The wakeup
 * test needs no buffer: it calls cg_process_event_wakeup directly on tabled inputs.
 */
#include "platform/process/KernelProcessEvents.hpp"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/KernelProcessEventsRecords.h"

namespace corvagate::platform {
namespace {

// Copies the event's object bytes and puts `tail` straight after them, with no gap or length
// prefix. What the tail means therefore depends wholly on the lengths and flags already set in the
// event.
std::vector<std::uint8_t> bytesOf(const cg_process_event& event, const std::string& tail = {}) {
    std::vector<std::uint8_t> bytes(sizeof event + tail.size());
    std::memcpy(bytes.data(), &event, sizeof event);
    std::memcpy(bytes.data() + sizeof event, tail.data(), tail.size());
    return bytes;
}

// The walked paths of the execs below: /bin/sh and /a/b, each as its components from the file up.
const std::string walkedPaths("sh\0bin\0b\0a\0", 12);

// An exec's record: the event, its executable, then the file name, arguments and paths (`tail`).
std::vector<std::uint8_t> execBytesOf(const cg_process_event& event, const std::string& tail, bool withPaths = true) {
    cg_process_executable executable{};
    if (withPaths) {
        // Lengths count the NUL after each component: "sh\0bin\0" is 3 + 4 = 7 bytes and "b\0a\0"
        // is 2 + 2 = 4. With `withPaths` false both stay 0, which reads as the root unless the
        // event's flags say the paths are missing.
        executable.pathLength = 7;
        executable.workingDirectoryLength = 4;
    }
    executable.deviceMajor = 254;
    executable.deviceMinor = 1;
    executable.inode = 1234567;
    executable.changeSeconds = 1700000000;
    executable.changeNanoseconds = 999;
    executable.fileSystemMagic = 0xef53;
    // The size is passed explicitly because the structure's bytes contain zeros, at which a string
    // built from a bare pointer would stop.
    return bytesOf(event, std::string(reinterpret_cast<const char*>(&executable), sizeof executable) + tail);
}

// Flags, lengths and exit status start at zero, so a test sets only what its case needs.
cg_process_event eventOf(__u32 kind) {
    cg_process_event event{};
    event.kind = kind;
    event.timestamp = 123456789;
    // Filled by position, so the order must follow the structure's fields. Neighbouring values
    // differ, which makes two swapped fields show. The tenth value, 0, has no counterpart in the
    // decoded record, whose list goes from 34817 straight to 987654321.
    event.process = {4242, 17, 1000, 0, 100, 10, 1000, 3, 34817, 0, 987654321};
    event.parent = {17, 1, 1000, 1000, 100, 100, 1000, 3, 34817, 0, 55};
    return event;
}

TEST(KernelProcessEvents, DecodesRecordsFromTheirBytes) {
    const std::string arguments("sh\0-c\0echo hi\0", 14);
    auto exec = eventOf(CG_PROCESS_EVENT_EXEC);
    // The 7 bytes of "/bin/sh" carry no NUL, so only this length tells where the arguments begin.
    exec.fileNameLength = 7;
    exec.argumentsLength = static_cast<__u32>(arguments.size());
    auto execWithoutName = exec;
    // A missing part has its flag set and takes no bytes: here the arguments follow the executable
    // directly.
    execWithoutName.flags = CG_PROCESS_FILE_NAME_MISSING;
    execWithoutName.fileNameLength = 0;
    auto execWithoutArguments = exec;
    execWithoutArguments.flags = CG_PROCESS_ARGUMENTS_MISSING;
    execWithoutArguments.argumentsLength = 0;
    // Sent through bytesOf, without an executable. As name and arguments are flagged missing with
    // zero lengths, the absent executable is the only reason left to refuse it.
    auto execWithNothingElse = eventOf(CG_PROCESS_EVENT_EXEC);
    execWithNothingElse.flags = CG_PROCESS_FILE_NAME_MISSING | CG_PROCESS_ARGUMENTS_MISSING;
    auto execWithoutExecutable = exec;
    // Only the flag changes: the executable's bytes stay in the record, and its path lengths must
    // still be honoured, since the expected record keeps both paths.
    execWithoutExecutable.flags = CG_PROCESS_EXECUTABLE_MISSING;
    auto execWithoutPaths = exec;
    // Goes with zero path lengths. The same zeros without these flags mean "/" (the root case), so
    // the flags alone tell an unknown path from the root.
    execWithoutPaths.flags = CG_PROCESS_EXECUTABLE_PATH_MISSING | CG_PROCESS_WORKING_DIRECTORY_MISSING;
    auto exit = eventOf(CG_PROCESS_EVENT_EXIT);
    // A wait status keeps the exit code in its second byte, so code 3 is 768. The decoded record
    // must hold 768, not 3.
    exit.exitStatus = 3 << 8;

    KernelProcessRecord fork;
    fork.kind = KernelProcessRecord::Kind::fork;
    fork.timestamp = 123456789;
    fork.process = {4242, 17, 1000, 0, 100, 10, 1000, 3, 34817, 987654321};
    fork.parent = {17, 1, 1000, 1000, 100, 100, 1000, 3, 34817, 55};
    auto execRecord = fork;
    execRecord.kind = KernelProcessRecord::Kind::exec;
    execRecord.fileName = "/bin/sh";
    execRecord.arguments = arguments;
    execRecord.executable = KernelExecutableFile{254, 1, 1234567, 1700000000, 999, 0xef53};
    execRecord.executablePath = "/bin/sh";
    execRecord.workingDirectory = "/a/b";
    auto execWithoutNameRecord = execRecord;
    execWithoutNameRecord.fileName.reset();
    auto execWithoutArgumentsRecord = execRecord;
    execWithoutArgumentsRecord.arguments.reset();
    auto execWithoutExecutableRecord = execRecord;
    execWithoutExecutableRecord.executable.reset();
    auto execWithoutPathsRecord = execRecord;
    execWithoutPathsRecord.executablePath.reset();
    execWithoutPathsRecord.workingDirectory.reset();
    // Overwriting byte 6 of the walked paths turns "sh\0bin\0" into "sh\0binx". Only the
    // executable's path is lost: the working directory still starts at byte 7 and decodes.
    auto execWithABrokenPathRecord = execRecord;
    execWithABrokenPathRecord.executablePath.reset();
    auto execAtTheRootRecord = execRecord;
    execAtTheRootRecord.executablePath = "/";
    execAtTheRootRecord.workingDirectory = "/";
    auto exitRecord = fork;
    exitRecord.kind = KernelProcessRecord::Kind::exit;
    exitRecord.exitStatus = 3 << 8;

    auto unknown = eventOf(9);
    // Kept in a variable because both iterators of the shortened copy must come from the same
    // vector. Dropping one byte leaves it just below the size of an event.
    const auto truncatedFork = bytesOf(eventOf(CG_PROCESS_EVENT_FORK));
    // An empty `expected` means the whole record is refused, unlike an absent field within a
    // decoded one. The exec cut short carries 10 path bytes where its lengths announce 7 + 4 = 11.
    const struct {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::optional<KernelProcessRecord> expected;
    } cases[] = {
        {"fork", bytesOf(eventOf(CG_PROCESS_EVENT_FORK)), fork},
        {"exec", execBytesOf(exec, "/bin/sh" + arguments + walkedPaths), execRecord},
        {"exec without its file name", execBytesOf(execWithoutName, arguments + walkedPaths), execWithoutNameRecord},
        {"exec without its arguments", execBytesOf(execWithoutArguments, "/bin/sh" + walkedPaths),
         execWithoutArgumentsRecord},
        {"exec without its executable", execBytesOf(execWithoutExecutable, "/bin/sh" + arguments + walkedPaths),
         execWithoutExecutableRecord},
        {"exec whose paths were not walked", execBytesOf(execWithoutPaths, "/bin/sh" + arguments, false),
         execWithoutPathsRecord},
        {"exec at the root", execBytesOf(exec, "/bin/sh" + arguments, false), execAtTheRootRecord},
        {"exec whose path lacks its last NUL (left to /proc)",
         execBytesOf(exec, "/bin/sh" + arguments + walkedPaths.substr(0, 6) + "x" + walkedPaths.substr(7)),
         execWithABrokenPathRecord},
        {"exit", bytesOf(exit), exitRecord},
        {"shorter than a record", {truncatedFork.begin(), truncatedFork.end() - 1}, std::nullopt},
        {"exec cut short", execBytesOf(exec, "/bin/sh" + arguments + walkedPaths.substr(0, 10)), std::nullopt},
        {"exec without room for its executable", bytesOf(execWithNothingElse), std::nullopt},
        {"unknown kind", bytesOf(unknown), std::nullopt},
        {"nothing", {}, std::nullopt},
    };
    // Comparing the optionals checks refusal and every compared field at once.
    for (const auto& [name, bytes, expected] : cases) EXPECT_EQ(decodeKernelProcessRecord(bytes), expected) << name;
}

// A sleeping reader with a deadline is woken only for what cannot wait for it; a reader without
// one by every record; a reader taking records by none.
TEST(KernelProcessEvents, RecordsWakeASleepingReaderOnlyWhenTheyCannotWaitForItsDeadline) {
    constexpr __u64 backlog = CG_PROCESS_EVENT_WAKE_BYTES;
    constexpr __u64 wake = BPF_RB_FORCE_WAKEUP;
    constexpr __u64 wait = BPF_RB_NO_WAKEUP;
    // The backlog limit is inclusive: one byte below it waits, the limit itself wakes. An awake
    // reader gets no wakeup even for a record to be read soon or at four times the limit.
    const struct {
        int readSoon;
        __u32 reader;
        __u64 waitingBytes;
        __u64 expected;
    } cases[] = {
        {0, CG_READER_WAITS_WITH_DEADLINE, 136, wait},
        {0, CG_READER_WAITS_WITH_DEADLINE, backlog - 1, wait},
        {0, CG_READER_WAITS_WITH_DEADLINE, backlog, wake},
        {1, CG_READER_WAITS_WITH_DEADLINE, 300, wake},
        {0, CG_READER_WAITS, 136, wake},
        {1, CG_READER_AWAKE, 300, wait},
        {0, CG_READER_AWAKE, backlog * 4, wait},
    };
    for (const auto& [readSoon, reader, waitingBytes, expected] : cases)
        EXPECT_EQ(cg_process_event_wakeup(readSoon, reader, waitingBytes), expected)
            << "read soon " << readSoon << ", reader " << reader << ", " << waitingBytes << " bytes";
}

}  // namespace
}  // namespace corvagate::platform

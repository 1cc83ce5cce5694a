#pragma once

// A process as a /proc of the test's own shows it, for a reader pointed at that /proc: its stat and
// status (root's ids), its arguments, an executable and working directory, and an auxiliary vector
// whose AT_EXECFN names an address in its "mem", which is a FIFO nobody writes. A reader that opens
// it waits as a read of a page that never comes does (a file system that never answers), until the
// test lets it go: so whether a reader touches the memory shows without a hang and without a clock.
// With `heldArguments`, its "cmdline" is such a FIFO too, as the argument area of a process that
// keeps its memory map locked reads.

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testing/TemporaryDirectory.hpp"

namespace corvagate::platform {

class StandInProcDirectory {
public:
    StandInProcDirectory(pid_t pid, const std::vector<std::string>& arguments, bool heldArguments = false)
        : root_("stand-in-proc") {
        const std::filesystem::path directory = root_.path() / std::to_string(pid);
        std::filesystem::create_directory(directory);
        const std::string id = std::to_string(pid);
        write(directory / "stat", id + " (sh) S 1 " + id + " " + id +
                                      " 0 -1 4194304 0 0 0 0 0 0 0 0 20 0 1 0 5000 1000 10 "
                                      "18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n");
        write(directory / "status", "Name:\tsh\nUid:\t0\t0\t0\t0\nGid:\t0\t0\t0\t0\n");
        std::string commandLine;
        for (const auto& argument : arguments) commandLine += argument + '\0';
        arguments_ = directory / "cmdline";
        if (heldArguments)
            ::mkfifo(arguments_.c_str(), 0600);
        else
            write(arguments_, commandLine);
        const unsigned long auxiliaryVector[] = {AT_EXECFN, 0x1000, AT_NULL, 0};
        write(directory / "auxv", std::string(reinterpret_cast<const char*>(auxiliaryVector), sizeof auxiliaryVector));
        std::filesystem::create_symlink("/bin/true", directory / "exe");
        std::filesystem::create_symlink("/", directory / "cwd");
        memory_ = directory / "mem";
        ::mkfifo(memory_.c_str(), 0600);
    }

    const std::filesystem::path& root() const { return root_.path(); }

    // Waits until `done` holds (at most 30 s), noting whether a reader opened the memory meanwhile;
    // one that did is let go, and reads nothing there.
    bool memoryOpenedUntil(const std::function<bool()>& done) const {
        bool opened = false;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < giveUp) {
            // Opening the writing end without waiting succeeds only while a reader has it open.
            const int writer = ::open(memory_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (writer >= 0) {
                opened = true;
                ::close(writer);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return opened;
    }

    // Lets a reader waiting on the held arguments go (it reads none); without one, does nothing.
    void releaseArguments() const {
        const int writer = ::open(arguments_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (writer >= 0) ::close(writer);
    }

private:
    static void write(const std::filesystem::path& path, const std::string& contents) {
        std::ofstream(path, std::ios::binary) << contents;
    }

    TemporaryDirectory root_;
    std::filesystem::path memory_;
    std::filesystem::path arguments_;
};

}  // namespace corvagate::platform

#pragma once

// A file system of one directory holding one file, served by the test itself over /dev/fuse and
// mounted in the calling thread's mount namespace (one of the test's own: see OwnMountNamespace). Its
// entries are handed out with no time to live, so every walk after the first asks the server again,
// as one through FUSE does once libfuse's default second has passed: the kernel's cached walk never
// finishes there, with no clock involved. Between `stallLookups()` and `answerLookups()` the server
// leaves every lookup unanswered, as a hostile one may for ever; those walks end (with an error) when the
// mount is destroyed, which ends its connection. A walk whose request the server has read waits for
// its answer even through SIGKILL, so the server is a child process that ends with the thread that
// made it: a test that dies with a walk under way is not left unkillable waiting on itself.

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sched.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace corvagate::platform {

// This thread in a mount namespace of its own, whose mounts reach no other, until the end of the
// scope. Threads it starts meanwhile are in that namespace too.
class OwnMountNamespace {
public:
    OwnMountNamespace() : previous_(::open("/proc/thread-self/ns/mnt", O_RDONLY | O_CLOEXEC)) {
        if (previous_ < 0 || ::unshare(CLONE_NEWNS) != 0) {
            failure_ = std::strerror(errno);
            return;
        }
        entered_ = true;
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) failure_ = std::strerror(errno);
    }
    ~OwnMountNamespace() {
        if (entered_) ::setns(previous_, CLONE_NEWNS);
        if (previous_ >= 0) ::close(previous_);
    }
    OwnMountNamespace(const OwnMountNamespace&) = delete;
    OwnMountNamespace& operator=(const OwnMountNamespace&) = delete;
    const std::optional<std::string>& failure() const { return failure_; }

private:
    int previous_;
    bool entered_ = false;
    std::optional<std::string> failure_;
};

class ServedFuseMount {
public:
    ServedFuseMount(std::filesystem::path mountPoint, std::string fileName, std::string contents)
        : mountPoint_(std::move(mountPoint)), fileName_(std::move(fileName)), contents_(std::move(contents)) {
        device_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (device_ < 0 || ::pipe2(commands_, O_CLOEXEC) != 0 || ::pipe2(stalls_, O_CLOEXEC) != 0) {
            failure_ = std::string("no /dev/fuse: ") + std::strerror(errno);
            return;
        }
        const std::string options =
            "fd=" + std::to_string(device_) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
        if (::mount("corvagate-test", mountPoint_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
            failure_ = std::string("no FUSE mount: ") + std::strerror(errno);
            return;
        }
        mounted_ = true;
        buffer_.resize(FUSE_MIN_READ_BUFFER + 256 * 1024);  // before the fork: the child allocates nothing
        const pid_t parent = ::getpid();
        server_ = ::fork();
        if (server_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(0);
            serve();
            ::_exit(0);
        }
        // The server holds the only descriptor of the connection: it ends with the server.
        ::close(device_);
        device_ = -1;
        if (server_ < 0) failure_ = std::string("no server: ") + std::strerror(errno);
    }
    ~ServedFuseMount() {
        if (server_ > 0) {
            ::kill(server_, SIGKILL);
            ::waitpid(server_, nullptr, 0);
        }
        if (mounted_) ::umount2(mountPoint_.c_str(), MNT_DETACH);
        if (device_ >= 0) ::close(device_);
        for (const int end : {commands_[0], commands_[1], stalls_[0], stalls_[1]}) {
            if (end >= 0) ::close(end);
        }
    }
    ServedFuseMount(const ServedFuseMount&) = delete;
    ServedFuseMount& operator=(const ServedFuseMount&) = delete;

    // The bytes of a file, for a copy served from the mount.
    static std::string contentsOf(const std::filesystem::path& path) {
        std::ifstream file(path, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    }

    const std::optional<std::string>& failure() const { return failure_; }
    std::filesystem::path file() const { return mountPoint_ / fileName_; }

    void stallLookups() { (void)!::write(commands_[1], "s", 1); }
    // Lookups from now on are answered again; those left unanswered stay so.
    void answerLookups() { (void)!::write(commands_[1], "a", 1); }
    // Blocks until `count` lookups in all have been left unanswered; false when they were not within
    // 30 seconds of real time, only so that a test whose walk never comes fails instead of hanging.
    bool awaitStalledLookups(std::size_t count) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (stalledCount_ < count) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd ready{stalls_[0], POLLIN, 0};
            if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return false;
            char byte = 0;
            if (::read(stalls_[0], &byte, 1) == 1) ++stalledCount_;
        }
        return true;
    }

private:
    static constexpr std::uint64_t fileNode = 2;

    fuse_attr attributesOf(std::uint64_t node) const {
        fuse_attr attributes{};
        attributes.ino = node;
        attributes.blksize = 4096;
        if (node == FUSE_ROOT_ID) {
            attributes.mode = S_IFDIR | 0755;
            attributes.nlink = 2;
        } else {
            attributes.mode = S_IFREG | 0755;
            attributes.nlink = 1;
            attributes.size = contents_.size();
            attributes.blocks = (contents_.size() + 511) / 512;
        }
        return attributes;
    }

    void reply(std::uint64_t unique, int error, const void* body = nullptr, std::size_t size = 0) {
        fuse_out_header header{};
        header.len = static_cast<std::uint32_t>(sizeof header + size);
        header.error = -error;
        header.unique = unique;
        iovec parts[] = {{&header, sizeof header}, {const_cast<void*>(body), size}};
        (void)!::writev(device_, parts, size > 0 ? 2 : 1);
    }

    // In the child: system calls only, on what was made before the fork.
    void serve() {
        while (true) {
            pollfd ready[] = {{device_, POLLIN, 0}, {commands_[0], POLLIN, 0}};
            if (::poll(ready, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            if (ready[1].revents != 0) {
                char command = 0;
                if (::read(commands_[0], &command, 1) != 1) return;
                stalling_ = command == 's';
                continue;
            }
            const ssize_t count = ::read(device_, buffer_.data(), buffer_.size());
            if (count < 0 && (errno == EINTR || errno == EAGAIN || errno == ENOENT)) continue;
            if (count < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
            const auto* header = reinterpret_cast<const fuse_in_header*>(buffer_.data());
            handle(*header, buffer_.data() + sizeof *header);
        }
    }

    void handle(const fuse_in_header& header, const char* body) {
        switch (header.opcode) {
            case FUSE_INIT: {
                const auto* in = reinterpret_cast<const fuse_init_in*>(body);
                fuse_init_out out{};
                out.major = FUSE_KERNEL_VERSION;
                out.minor = std::min<std::uint32_t>(in->minor, FUSE_KERNEL_MINOR_VERSION);
                out.max_readahead = in->max_readahead;
                // Lookups in one directory reach the server side by side, as they do with libfuse.
                out.flags = in->flags & FUSE_PARALLEL_DIROPS;
                out.max_background = 16;
                out.congestion_threshold = 12;
                out.max_write = 4096;
                out.time_gran = 1;
                reply(header.unique, 0, &out, sizeof out);
                return;
            }
            case FUSE_LOOKUP: {
                if (stalling_) {
                    (void)!::write(stalls_[1], "l", 1);
                    return;
                }
                if (header.nodeid != FUSE_ROOT_ID || fileName_ != body) return reply(header.unique, ENOENT);
                fuse_entry_out out{};
                out.nodeid = fileNode;
                out.generation = 1;
                out.attr_valid = 3600;
                out.attr = attributesOf(fileNode);
                return reply(header.unique, 0, &out, sizeof out);
            }
            case FUSE_GETATTR: {
                fuse_attr_out out{};
                out.attr_valid = 3600;
                out.attr = attributesOf(header.nodeid);
                return reply(header.unique, 0, &out, sizeof out);
            }
            case FUSE_OPEN:
            case FUSE_OPENDIR: {
                fuse_open_out out{};
                return reply(header.unique, 0, &out, sizeof out);
            }
            case FUSE_READ: {
                const auto* in = reinterpret_cast<const fuse_read_in*>(body);
                const std::size_t offset = std::min<std::size_t>(in->offset, contents_.size());
                const std::size_t size = std::min<std::size_t>(in->size, contents_.size() - offset);
                return reply(header.unique, 0, contents_.data() + offset, size);
            }
            case FUSE_READDIR:
            case FUSE_RELEASE:
            case FUSE_RELEASEDIR:
                return reply(header.unique, 0);
            case FUSE_STATFS: {
                fuse_statfs_out out{};
                return reply(header.unique, 0, &out, sizeof out);
            }
            case FUSE_FORGET:
            case FUSE_BATCH_FORGET:
            case FUSE_INTERRUPT:
            case FUSE_DESTROY:
                return;
            default:
                return reply(header.unique, ENOSYS);
        }
    }

    std::filesystem::path mountPoint_;
    std::string fileName_;
    std::string contents_;
    int device_ = -1;
    int commands_[2] = {-1, -1};  // to the server: 's' stalls lookups, 'a' answers them
    int stalls_[2] = {-1, -1};    // from the server: a byte for each lookup left unanswered
    bool mounted_ = false;
    std::optional<std::string> failure_;
    std::vector<char> buffer_;
    bool stalling_ = false;  // the server's
    std::size_t stalledCount_ = 0;
    pid_t server_ = -1;
};

}  // namespace corvagate::platform

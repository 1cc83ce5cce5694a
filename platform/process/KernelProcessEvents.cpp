#include "platform/process/KernelProcessEvents.hpp"

#include <bpf/libbpf.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string_view>

#include "KernelProcessEvents.skel.h"
#include "platform/process/KernelProcessEventsRecords.h"
#include "platform/process/LibbpfLoadTurn.hpp"

namespace corvagate::platform {

namespace {

KernelProcessIdentity identityOf(const cg_process_identity& raw) {
    return KernelProcessIdentity{raw.tgid,        raw.parentTgid,       raw.realUserID,  raw.effectiveUserID,
                                 raw.realGroupID, raw.effectiveGroupID, raw.auditUserID, raw.auditSessionID,
                                 raw.ttyNumber,   raw.startBoottime};
}

struct SkeletonDestroyer {
    void operator()(kernel_process_events* skeleton) const { kernel_process_events__destroy(skeleton); }
};
struct RingBufferDestroyer {
    void operator()(ring_buffer* buffer) const { ring_buffer__free(buffer); }
};

using Consumer = std::function<void(std::span<const std::uint8_t>)>;

// `context` is where consume() keeps the consumer it was given.
int handOn(void* context, void* data, std::size_t size) {
    const Consumer* consumer = *static_cast<const Consumer* const*>(context);
    (*consumer)(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data), size));
    return 0;
}

// A walked path from its components, file first, each with its NUL; absent when they do not end
// with one.
std::optional<std::string> pathOfComponents(std::string_view components) {
    if (components.empty()) return "/";
    if (components.back() != '\0') return std::nullopt;
    std::string path;
    std::size_t end = components.size() - 1;  // the NUL that ends the last (topmost) component
    while (true) {
        const std::size_t start = end == 0 ? std::string_view::npos : components.rfind('\0', end - 1);
        const std::size_t first = start == std::string_view::npos ? 0 : start + 1;
        path += '/';
        path += components.substr(first, end - first);
        if (first == 0) break;
        end = start;
    }
    return path;
}

}  // namespace

std::optional<KernelProcessRecord> decodeKernelProcessRecord(std::span<const std::uint8_t> bytes) {
    cg_process_event raw{};
    if (bytes.size() < sizeof raw) return std::nullopt;
    std::memcpy(&raw, bytes.data(), sizeof raw);
    KernelProcessRecord record;
    switch (raw.kind) {
        case CG_PROCESS_EVENT_FORK:
            record.kind = KernelProcessRecord::Kind::fork;
            break;
        case CG_PROCESS_EVENT_EXEC:
            record.kind = KernelProcessRecord::Kind::exec;
            break;
        case CG_PROCESS_EVENT_EXIT:
            record.kind = KernelProcessRecord::Kind::exit;
            break;
        default:
            return std::nullopt;
    }
    record.timestamp = raw.timestamp;
    record.process = identityOf(raw.process);
    record.parent = identityOf(raw.parent);
    record.exitStatus = raw.exitStatus;
    if (record.kind != KernelProcessRecord::Kind::exec) return record;

    cg_process_executable executable{};
    if (bytes.size() - sizeof raw < sizeof executable) return std::nullopt;
    std::memcpy(&executable, bytes.data() + sizeof raw, sizeof executable);
    if ((raw.flags & CG_PROCESS_EXECUTABLE_MISSING) == 0)
        record.executable =
            KernelExecutableFile{executable.deviceMajor,   executable.deviceMinor,       executable.inode,
                                 executable.changeSeconds, executable.changeNanoseconds, executable.fileSystemMagic};
    const auto tail = bytes.subspan(sizeof raw + sizeof executable);
    const std::size_t textLength = std::size_t{raw.fileNameLength} + raw.argumentsLength + executable.pathLength +
                                   executable.workingDirectoryLength;
    if (tail.size() < textLength) return std::nullopt;
    const auto* text = reinterpret_cast<const char*>(tail.data());
    if ((raw.flags & CG_PROCESS_FILE_NAME_MISSING) == 0) record.fileName.emplace(text, raw.fileNameLength);
    text += raw.fileNameLength;
    if ((raw.flags & CG_PROCESS_ARGUMENTS_MISSING) == 0) record.arguments.emplace(text, raw.argumentsLength);
    text += raw.argumentsLength;
    if ((raw.flags & CG_PROCESS_EXECUTABLE_PATH_MISSING) == 0)
        record.executablePath = pathOfComponents({text, executable.pathLength});
    text += executable.pathLength;
    if ((raw.flags & CG_PROCESS_WORKING_DIRECTORY_MISSING) == 0)
        record.workingDirectory = pathOfComponents({text, executable.workingDirectoryLength});
    return record;
}

struct KernelProcessEvents::Impl {
    std::unique_ptr<kernel_process_events, SkeletonDestroyer> skeleton;
    std::unique_ptr<ring_buffer, RingBufferDestroyer> ring;  // freed before the skeleton goes
    const Consumer* consumer = nullptr;                      // consume()'s, while it runs
};

KernelProcessEvents::KernelProcessEvents(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

KernelProcessEvents::~KernelProcessEvents() {
    if (impl_) impl_->ring.reset();
}

std::unique_ptr<KernelProcessEvents> KernelProcessEvents::load(std::string& failure) {
    const LibbpfLoadTurn turn;
    auto impl = std::make_unique<Impl>();
    const auto fail = [&](std::string why, int error) -> std::unique_ptr<KernelProcessEvents> {
        failure = turn.failure(std::move(why), error);
        return nullptr;
    };
    impl->skeleton.reset(kernel_process_events__open_and_load());
    if (!impl->skeleton) return fail("the kernel program did not load", errno);
    if (const int error = kernel_process_events__attach(impl->skeleton.get()); error != 0)
        return fail("the kernel program did not attach to the fork, exec and exit tracepoints", -error);
    // The ring buffer hands each record to the consumer that consume() is given at the time.
    impl->ring.reset(
        ring_buffer__new(bpf_map__fd(impl->skeleton->maps.process_events), handOn, &impl->consumer, nullptr));
    if (!impl->ring) return fail("the kernel program's ring buffer did not open", errno);
    // Paths are walked only for processes whose mount namespace is this thread's (and so its
    // reader's, which it starts): there the walk up to the namespace's root is what the reader
    // reads from /proc, the observer running at that root.
    struct ::stat mountNamespace {};
    if (::stat("/proc/thread-self/ns/mnt", &mountNamespace) == 0)
        impl->skeleton->bss->readerMountNamespace = static_cast<std::uint32_t>(mountNamespace.st_ino);
    return std::unique_ptr<KernelProcessEvents>(new KernelProcessEvents(std::move(impl)));
}

// The map's own descriptor, not the ring buffer's epoll set: its poll looks at the waiting data
// each time, while the epoll set reports only what woke it, and records sent without a wake-up
// would stay unseen there.
int KernelProcessEvents::descriptor() const { return bpf_map__fd(impl_->skeleton->maps.process_events); }

std::optional<std::size_t> KernelProcessEvents::consume(
    const std::function<void(std::span<const std::uint8_t>)>& consumer) {
    impl_->consumer = &consumer;
    const int result = ring_buffer__consume(impl_->ring.get());
    impl_->consumer = nullptr;
    if (result < 0) return std::nullopt;
    return static_cast<std::size_t>(result);
}

// The program sends an exec's record from its start, as one run of bytes.
static_assert(offsetof(cg_process_exec_record, executable) == sizeof(cg_process_event));
static_assert(offsetof(cg_process_exec_record, data) == sizeof(cg_process_event) + sizeof(cg_process_executable));

static_assert(static_cast<std::uint32_t>(KernelProcessEvents::ReaderWait::none) == CG_READER_AWAKE);
static_assert(static_cast<std::uint32_t>(KernelProcessEvents::ReaderWait::withDeadline) ==
              CG_READER_WAITS_WITH_DEADLINE);
static_assert(static_cast<std::uint32_t>(KernelProcessEvents::ReaderWait::untilWoken) == CG_READER_WAITS);

void KernelProcessEvents::announceWait(ReaderWait wait) {
    __atomic_store_n(&impl_->skeleton->bss->readerWaits, static_cast<std::uint32_t>(wait), __ATOMIC_SEQ_CST);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}

std::uint64_t KernelProcessEvents::lostEvents() const {
    // The kernel adds to it at any moment.
    return __atomic_load_n(&impl_->skeleton->bss->lostEvents, __ATOMIC_RELAXED);
}

}  // namespace corvagate::platform

#include "platform/netfilter/KernelFlowOrigins.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <bpf/bpf.h>
#include <bpf/btf.h>
#include <bpf/libbpf.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <type_traits>
#include <utility>
#include <vector>

// The skeleton's view of the programs' globals names the records' types.
#include "platform/netfilter/KernelFlowOriginsRecords.h"

#include "KernelFlowOrigins.skel.h"
#include "platform/process/KernelProcessEventsRecords.h"
#include "platform/process/LibbpfLoadTurn.hpp"

namespace corvagate::platform {

// Both sides read the record as the compiler of each lays it out: only where neither pads it.
static_assert(std::has_unique_object_representations_v<cg_flow_key>);
static_assert(std::has_unique_object_representations_v<cg_flow_origin>);
static_assert(std::has_unique_object_representations_v<cg_process_query>);
// A share's place keeps a record's key.
static_assert(sizeof(cg_flow_key) == sizeof(cg_record_slot::key));

std::optional<ProcExecutableFile> statOfRecordedExecutable(const NetworkFilterExecutableFile& recorded) {
    if (!cg_stat_reports_inode(recorded.fileSystemMagic)) return std::nullopt;
    return ProcExecutableFile{recorded.deviceMajor, recorded.deviceMinor, recorded.inode};
}

bool isRecordedExecutable(const NetworkFilterExecutableFile& recorded, const ProcExecutableFile& seen) {
    if (seen.inode != recorded.inode) return false;
    if (const auto stat = statOfRecordedExecutable(recorded))
        return seen.deviceMajor == stat->deviceMajor && seen.deviceMinor == stat->deviceMinor;
    // Any user can make a btrfs subvolume and count its inodes up to another's file's number, under
    // the same mount: there only the subvolume's device, which stat reports, tells them apart.
    constexpr std::uint64_t btrfs = 0x9123683e;
    if (recorded.fileSystemMagic == btrfs && recorded.subvolumeDevice != std::pair(seen.deviceMajor, seen.deviceMinor))
        return false;
    // stat reports a device of the file system's own here; the mount the file was reached through
    // tells the file systems apart instead.
    return seen.mountID != 0 && seen.mountID == recorded.mountID && seen.uniqueMountID == recorded.uniqueMountID;
}

namespace {

struct SkeletonDestroyer {
    void operator()(kernel_flow_origins* skeleton) const { kernel_flow_origins__destroy(skeleton); }
};
struct LinkDestroyer {
    void operator()(bpf_link* link) const { bpf_link__destroy(link); }
};

// An address as the kernel programs key it: IPv4 as ::ffff:a.b.c.d.
void putRemote(__u8 (&bytes)[16], const InetSocketAddress& remote) {
    if (remote.family == InetSocketAddress::Family::ipv4) {
        std::memset(bytes, 0, 10);
        bytes[10] = 0xff;
        bytes[11] = 0xff;
        std::memcpy(&bytes[12], remote.bytes.data(), 4);
    } else {
        std::memcpy(bytes, remote.bytes.data(), sizeof bytes);
    }
}

// A netfilter program, and how it is attached: values of Linux 6.4's interface, which the system's
// headers may not have yet.
constexpr std::uint32_t programTypeNetfilter = 32;  // BPF_PROG_TYPE_NETFILTER
constexpr std::uint32_t attachTypeNetfilter = 45;   // BPF_NETFILTER
constexpr std::uint32_t netfilterIpv4 = 2;          // NFPROTO_IPV4
constexpr std::uint32_t netfilterIpv6 = 10;         // NFPROTO_IPV6
constexpr std::uint32_t localOut = 3;               // NF_INET_LOCAL_OUT
constexpr std::int32_t firstOfAll = INT32_MIN + 1;  // NF_IP_PRI_FIRST itself is refused

// Attaches `program` to netfilter's output hook of `family` in the calling thread's network
// namespace, ahead of every other hook there; the link's descriptor, or -1 with errno.
int attachToLocalOut(int program, std::uint32_t family) {
    // BPF_LINK_CREATE's attributes for a netfilter link, as Linux 6.4 lays them out.
    struct NetfilterLinkAttributes {
        std::uint32_t programDescriptor;
        std::uint32_t target;
        std::uint32_t attachType;
        std::uint32_t flags;
        std::uint32_t protocolFamily;
        std::uint32_t hook;
        std::int32_t priority;
        std::uint32_t netfilterFlags;
    };
    union bpf_attr attributes;
    static_assert(sizeof(NetfilterLinkAttributes) <= sizeof attributes);
    std::memset(&attributes, 0, sizeof attributes);
    const NetfilterLinkAttributes link{
        static_cast<std::uint32_t>(program), 0, attachTypeNetfilter, 0, family, localOut, firstOfAll, 0};
    std::memcpy(&attributes, &link, sizeof link);
    return static_cast<int>(::syscall(__NR_bpf, BPF_LINK_CREATE, &attributes, sizeof attributes));
}

struct LinkDescriptor {
    explicit LinkDescriptor(int descriptor) : descriptor_(descriptor) {}
    LinkDescriptor(LinkDescriptor&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    LinkDescriptor& operator=(LinkDescriptor&&) = delete;
    ~LinkDescriptor() {
        if (descriptor_ >= 0) ::close(descriptor_);
    }

private:
    int descriptor_;
};

// A share's owner word for the user `key` (CG_SHARE_OWNER).
constexpr std::uint64_t shareOwner(std::uint64_t key) { return (key + 1) << CG_SHARE_SECOND_BITS; }

// Where this mount namespace sees the root of the cgroup v2 hierarchy.
std::optional<std::string> cgroupRoot() {
    std::ifstream mounts("/proc/self/mountinfo");
    std::string line;
    while (std::getline(mounts, line)) {
        // "<id> <parent> <dev> <root> <mount point> <options> [<optional>...] - <type> <source> ..."
        const auto separator = line.find(" - ");
        if (separator == std::string::npos || line.compare(separator + 3, 8, "cgroup2 ") != 0) continue;
        std::istringstream fields(line.substr(0, separator));
        std::string id, parent, device, root, mountPoint;
        if (fields >> id >> parent >> device >> root >> mountPoint && root == "/") return mountPoint;
    }
    return std::nullopt;
}

}  // namespace

struct KernelFlowOrigins::Impl {
    std::unique_ptr<kernel_flow_origins, SkeletonDestroyer> skeleton;
    std::vector<std::unique_ptr<bpf_link, LinkDestroyer>> links;  // detached before the skeleton goes
    std::vector<LinkDescriptor> netfilterLinks;
    int mapDescriptor = -1;
    int processQuery = -1;  // describeProcess; none where the kernel has no exec hook for it
    KernelFlowOriginHooks hooks;
    std::uint64_t nanosecondsPerTick = 10'000'000;

    std::optional<cg_flow_origin> recordIn(const cg_flow_key& key) const {
        cg_flow_origin origin{};
        if (bpf_map_lookup_elem(mapDescriptor, &key, &origin) != 0) return std::nullopt;
        return origin;
    }

    KernelFlowOrigin originFrom(const cg_flow_origin& origin) const {
        KernelFlowOrigin result;
        ProcessAuditToken& token = result.token;
        token.auditUserID = origin.auditUserID;
        token.effectiveUserID = origin.effectiveUserID;
        token.effectiveGroupID = origin.effectiveGroupID;
        token.realUserID = origin.realUserID;
        token.realGroupID = origin.realGroupID;
        token.pid = origin.tgid;
        token.auditSessionID = origin.auditSessionID;
        token.pidVersion = pidVersionOfStartTime(origin.startBoottime / nanosecondsPerTick);
        result.image.execGeneration = origin.execGeneration;
        if ((origin.flags & CG_FLOW_EXECUTABLE_KNOWN) != 0) {
            std::optional<std::pair<std::uint32_t, std::uint32_t>> subvolume;
            if ((origin.flags & CG_FLOW_SUBVOLUME_KNOWN) != 0)
                subvolume = {origin.executableSubvolumeDeviceMajor, origin.executableSubvolumeDeviceMinor};
            result.image.executable = NetworkFilterExecutableFile{origin.executableDeviceMajor,
                                                                  origin.executableDeviceMinor,
                                                                  origin.executableInode,
                                                                  origin.executableFileSystemMagic,
                                                                  origin.executableMountID,
                                                                  (origin.flags & CG_FLOW_MOUNT_ID_UNIQUE) != 0,
                                                                  subvolume};
        }
        return result;
    }

    // Opens the object (without loading it). The libbpf of an older system knows no netfilter
    // program by its section's name: its type is given here.
    bool open(std::uint32_t pool) {
        skeleton.reset(kernel_flow_origins__open());
        if (!skeleton) return false;
        // Room for every share whole, and for a record under way on each CPU before the one it
        // pushes out is gone.
        const std::uint32_t shares = CG_FIRST_POOL_SHARE + pool;
        const int processors = libbpf_num_possible_cpus();
        (void)bpf_map__set_max_entries(
            skeleton->maps.flow_origins,
            shares * CG_RECORD_OWNER_SHARE + 2 * static_cast<std::uint32_t>(std::max(processors, 1)));
        (void)bpf_map__set_max_entries(skeleton->maps.record_slots, shares * CG_RECORD_OWNER_SHARE);
        skeleton->rodata->pool_shares = pool;
        (void)bpf_program__set_type(skeleton->progs.onLocalOut, std::bit_cast<bpf_prog_type>(programTypeNetfilter));
        (void)bpf_program__set_expected_attach_type(skeleton->progs.onLocalOut,
                                                    std::bit_cast<bpf_attach_type>(attachTypeNetfilter));
        return true;
    }

    // Opens and loads the programs of the kernel's `hooks`; false with errno, and no skeleton, when
    // they did not load.
    bool load(std::uint32_t pool);

    bool attach(bpf_program* program, int cgroup) {
        bpf_link* link = cgroup >= 0 ? bpf_program__attach_cgroup(program, cgroup) : bpf_program__attach(program);
        if (link == nullptr) return false;
        links.emplace_back(link);
        return true;
    }
};

KernelFlowOrigins::KernelFlowOrigins(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

KernelFlowOrigins::~KernelFlowOrigins() = default;

const std::size_t KernelFlowOrigins::maximumPoolShares = CG_POOL_SHARES_MAX;
const std::size_t KernelFlowOrigins::maximumKeptUsers = CG_KEPT_USERS;

std::unique_ptr<KernelFlowOrigins> KernelFlowOrigins::load(std::string& failure) { return loadWith({}, failure); }

KernelFlowOriginHooks KernelFlowOrigins::hooksOfRunningKernel() {
    KernelFlowOriginHooks hooks;
    btf* kernel = btf__load_vmlinux_btf();
    if (kernel == nullptr) return hooks;
    const auto has = [&](const char* name, std::uint32_t kind) {
        return btf__find_by_name_kind(kernel, name, kind) >= 0;
    };
    hooks.connectedUdpSends = has("bpf_nf_ctx", BTF_KIND_STRUCT);
    hooks.execs = has("btf_trace_sched_prepare_exec", BTF_KIND_TYPEDEF) && has("bpf_task_from_pid", BTF_KIND_FUNC) &&
                  has("bpf_task_release", BTF_KIND_FUNC);
    btf__free(kernel);
    return hooks;
}

std::string KernelFlowOrigins::whatMissingHooksCost(const KernelFlowOriginHooks& hooks) {
    std::string release = "this kernel";
    if (utsname name{}; ::uname(&name) == 0) release = std::string("Linux ") + name.release;
    std::string cost;
    const auto say = [&](const std::string& text) { cost += (cost.empty() ? "" : " ") + release + text; };
    if (!hooks.connectedUdpSends && hooks.connectedUdpConnects) {
        say(" has no netfilter programs (Linux 6.4): a UDP socket connected to its peer is recorded as it "
            "connects, as the process that connected it, and its later sends as that process whoever sends.");
    } else if (!hooks.connectedUdpSends) {
        say(" has neither netfilter programs (Linux 6.4) nor hooks on its functions: a UDP socket connected "
            "to its peer is not recorded, and its flow goes to the processes that hold it when it is decided.");
    }
    if (!hooks.execs) {
        say(" has no hook before an exec nor a query of a process (Linux 6.10): a TCP packet without its "
            "record (of a connection older than the filter) has no process, since nothing tells whether the "
            "process that holds its socket ran another program since.");
    }
    return cost;
}

bool KernelFlowOrigins::Impl::load(std::uint32_t pool) {
    if (!open(pool)) return false;
    const auto& programs = skeleton->progs;
    for (bpf_program* program : {programs.onExec, programs.onExecDone, programs.describeProcess})
        (void)bpf_program__set_autoload(program, hooks.execs);
    (void)bpf_program__set_autoload(programs.onLocalOut, hooks.connectedUdpSends);
    for (bpf_program* program : {programs.onUdp4Connected, programs.onUdp6Connected})
        (void)bpf_program__set_autoload(program, hooks.connectedUdpConnects);
    if (kernel_flow_origins__load(skeleton.get()) == 0) return true;
    const int error = errno;
    skeleton.reset();
    errno = error;
    return false;
}

std::unique_ptr<KernelFlowOrigins> KernelFlowOrigins::loadWith(const Options& options, std::string& failure) {
    const LibbpfLoadTurn turn;
    auto impl = std::make_unique<Impl>();
    const auto fail = [&](std::string why, int error) -> std::unique_ptr<KernelFlowOrigins> {
        failure = turn.failure(std::move(why), error);
        return nullptr;
    };
    const std::uint32_t pool = static_cast<std::uint32_t>(std::min(options.poolShares, maximumPoolShares));
    // Each program is loaded only where the kernel has its hook, so that a missing one costs what
    // it gives and no more. The connects of UDP sockets stand in for their sends where those have
    // no hook, through the kernel's function tracing, which a kernel may be built without: then
    // the rest goes on without them.
    impl->hooks = hooksOfRunningKernel();
    impl->hooks.connectedUdpConnects = !impl->hooks.connectedUdpSends;
    if (!impl->load(pool) && impl->hooks.connectedUdpConnects) {
        impl->hooks.connectedUdpConnects = false;
        (void)impl->load(pool);
    }
    if (!impl->skeleton) return fail("the kernel programs did not load", errno);
    const auto& programs = impl->skeleton->progs;
    const bool watchesExecs = impl->hooks.execs;
    // The exec hooks come first, and the time they were attached is taken after: a process started
    // before it and not noted since runs the image it ran when every record below was made.
    if (watchesExecs &&
        (!impl->attach(impl->skeleton->progs.onExec, -1) || !impl->attach(impl->skeleton->progs.onExecDone, -1))) {
        return fail("the kernel's exec hooks did not attach", errno);
    }
    timespec now{};
    if (watchesExecs && ::clock_gettime(CLOCK_BOOTTIME, &now) == 0) {
        impl->skeleton->bss->attached_at =
            static_cast<std::uint64_t>(now.tv_sec) * 1'000'000'000ULL + static_cast<std::uint64_t>(now.tv_nsec);
        impl->processQuery = bpf_program__fd(impl->skeleton->progs.describeProcess);
    }
    const auto root = cgroupRoot();
    if (!root) return fail("no cgroup v2 hierarchy is mounted", 0);
    const int cgroup = ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cgroup < 0) return fail("the cgroup hierarchy at " + *root + " did not open", errno);
    for (bpf_program* program : {impl->skeleton->progs.onSocketOperation, impl->skeleton->progs.onUdp4Send,
                                 impl->skeleton->progs.onUdp6Send}) {
        if (!impl->attach(program, cgroup)) {
            const int error = errno;
            ::close(cgroup);
            return fail("the kernel programs did not attach to the cgroup hierarchy at " + *root, error);
        }
    }
    ::close(cgroup);
    if (impl->hooks.connectedUdpConnects) {
        for (bpf_program* program : {programs.onUdp4Connected, programs.onUdp6Connected}) {
            if (!impl->attach(program, -1))
                return fail("the hook on the connects of UDP sockets did not attach to the kernel", errno);
        }
    }
    // Without them the sends of connected UDP sockets would go unrecorded: nothing is recorded then.
    for (const std::uint32_t family : {netfilterIpv4, netfilterIpv6}) {
        if (!impl->hooks.connectedUdpSends) break;
        const int link = attachToLocalOut(bpf_program__fd(impl->skeleton->progs.onLocalOut), family);
        if (link < 0) {
            return fail(
                "the hook on the sends of connected UDP sockets did not attach to netfilter's output path "
                "(Linux 6.4 has it)",
                errno);
        }
        impl->netfilterLinks.emplace_back(link);
    }
    impl->mapDescriptor = bpf_map__fd(impl->skeleton->maps.flow_origins);
    const long ticksPerSecond = ::sysconf(_SC_CLK_TCK);
    if (ticksPerSecond > 0) impl->nanosecondsPerTick = 1'000'000'000ULL / static_cast<std::uint64_t>(ticksPerSecond);
    return std::unique_ptr<KernelFlowOrigins>(new KernelFlowOrigins(std::move(impl)));
}

KernelFlowOriginHooks KernelFlowOrigins::hooks() const { return impl_->hooks; }

void KernelFlowOrigins::keepSharesFor(const std::vector<uid_t>& users) {
    std::vector<std::uint64_t> owners;
    for (const uid_t user : users) {
        if (user == 0 || owners.size() == CG_KEPT_SHARES) continue;
        owners.push_back(shareOwner(user));
        owners.push_back(shareOwner((1ULL << 32) | user));  // its user namespaces'
    }
    owners.resize(CG_KEPT_SHARES, 0);
    cg_share* shares = impl_->skeleton->bss->shares;
    for (std::size_t kept = 0; kept < owners.size(); ++kept)
        __atomic_store_n(&shares[CG_FIRST_KEPT_SHARE + kept].owner, owners[kept], __ATOMIC_SEQ_CST);
    // Their pool shares go back to the pool, for the next user that comes.
    for (std::size_t index = CG_FIRST_POOL_SHARE; index < CG_SHARE_COUNT_MAX; ++index) {
        std::uint64_t word = __atomic_load_n(&shares[index].owner, __ATOMIC_SEQ_CST);
        const std::uint64_t owner = word & ~CG_SHARE_SECOND_MASK;
        if (owner != 0 && std::find(owners.begin(), owners.end(), owner) != owners.end())
            (void)__atomic_compare_exchange_n(&shares[index].owner, &word, 0, false, __ATOMIC_SEQ_CST,
                                              __ATOMIC_SEQ_CST);
    }
}

std::optional<std::uint64_t> KernelFlowOrigins::networkNamespaceCookie() {
    const int probe = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return std::nullopt;
    std::uint64_t cookie = 0;
    socklen_t length = sizeof cookie;
    const bool known = ::getsockopt(probe, SOL_SOCKET, SO_NETNS_COOKIE, &cookie, &length) == 0;
    ::close(probe);
    if (!known) return std::nullopt;
    return cookie;
}

std::optional<KernelFlowOrigin> KernelFlowOrigins::originOf(std::uint64_t networkNamespace, SocketProtocol protocol,
                                                            std::uint32_t socketOwner, const InetSocketAddress& local,
                                                            const InetSocketAddress& remote) const {
    cg_flow_key key{};
    key.netns = networkNamespace;
    key.protocol = protocol == SocketProtocol::tcp ? 6 : protocol == SocketProtocol::udpLite ? 136 : 17;
    key.localPort = local.port;
    key.remotePort = remote.port;
    key.owner = socketOwner;
    putRemote(key.remote, remote);
    putRemote(key.local, local);
    auto exact = impl_->recordIn(key);
    // A TCP connect always knows its local address.
    if (exact && protocol == SocketProtocol::tcp) return impl_->originFrom(*exact);
    // A send from a socket bound to any address, recorded before the route chose its source. The
    // kernel refuses a bind of the port on a single address beside such a socket unless both ask to
    // share it, and then both are this user's: of the two records, the newer is the sender's (a
    // record of a socket gone meanwhile is older than any recorded send of a later one).
    std::memset(key.local, 0, sizeof key.local);
    const auto unbound = impl_->recordIn(key);
    if (exact && (!unbound || exact->recordedAt >= unbound->recordedAt)) return impl_->originFrom(*exact);
    if (unbound) return impl_->originFrom(*unbound);
    return std::nullopt;
}

std::optional<KernelFlowOrigin> KernelFlowOrigins::processUnchangedSinceLoad(pid_t pid) const {
    if (impl_->processQuery < 0 || pid <= 0) return std::nullopt;
    cg_process_query query{};
    query.pid = static_cast<std::uint32_t>(pid);
    LIBBPF_OPTS(bpf_test_run_opts, run, .ctx_in = &query, .ctx_size_in = sizeof query);
    if (bpf_prog_test_run_opts(impl_->processQuery, &run) != 0 || (query.flags & CG_PROCESS_UNCHANGED) == 0)
        return std::nullopt;
    return impl_->originFrom(query.origin);
}

}  // namespace corvagate::platform

#pragma once

// Whether a path /proc shows for a process names the very file here (pathNamesFileFromCache in
// ProcProcess.hpp), finished where the kernel's cached entries cannot tell: on a file system that
// asks its server again once an entry's time is up (FUSE with its default second, sshfs, an
// AppImage's squashfuse, NFS, CIFS, 9p, overlays over them), the cached walk fails as soon as that
// time has passed, and a program run from there would lose its name. Such a server may also never
// answer (any user can mount FUSE), so the ordinary walk runs on a reader of BudgetedReads, charged
// to the real user of the process whose path it is, and the caller waits for it at most
// `longestWait`: one that never ends holds a reader of that user's share and no caller beyond that
// wait, and a later caller for the same path none at all. Past the shares a walk is not started,
// and the path names nothing, as it did before the walk was finished at all.
//
// The walk runs in the reader's mount namespace, which for the programs is the namespace of every
// one of their threads. Thread-safe.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/Clock.hpp"
#include "platform/process/BudgetedReads.hpp"
#include "platform/process/ProcProcess.hpp"

namespace corvagate::platform {

class PathLookups {
public:
    // How long a caller waits for a walk the cache could not finish. A walk through a server that
    // answers takes a few milliseconds on an idle machine, but it waits for the server to be given
    // a CPU, and on a busy one that alone took tens of milliseconds; half the time a flow waits for
    // the read of its process, which the walk is part of.
    static constexpr Duration defaultLongestWait = std::chrono::milliseconds(250);

    struct Options {
        // Where the walks run and under which shares; unset: readers of the lookups' own, apart from
        // the reads of processes, so that a walk begun by one of those reads never waits for its turn
        // behind the reads themselves. Must outlive every walk.
        BudgetedReads* reads = nullptr;
        Clock* clock = nullptr;  // unset: the system's
        Duration longestWait = defaultLongestWait;
    };

    // The program's lookups, never destroyed (a walk may never end).
    static PathLookups& shared();

    explicit PathLookups(Options options);
    PathLookups(const PathLookups&) = delete;
    PathLookups& operator=(const PathLookups&) = delete;
    ~PathLookups();

    // Whether the absolute `path` names `file` here; `chargedUser` gives the real user of the
    // process whose path it is, asked only when a walk must be started.
    bool namesFile(const std::string& path, const ProcExecutableFile& file,
                   const std::function<uid_t()>& chargedUser) const;

private:
    std::unique_ptr<BudgetedReads> own_;
    BudgetedReads& reads_;
    Clock& clock_;
    Duration longestWait_;
};

}  // namespace corvagate::platform

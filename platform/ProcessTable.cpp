/*
 * Opens processes by pid through ProcProcess and hands them out behind the ProcessHandle
 * interface, each handle owning its ProcProcess.
 */
#include "platform/ProcessTable.hpp"

#include <utility>

#include "platform/ProcProcess.hpp"

namespace corvagate::platform {

namespace {

class ProcProcessHandle final : public ProcessHandle {
public:
    explicit ProcProcessHandle(ProcProcess process) : process_(std::move(process)) {}

    // Reads the stat anew on each call, and gives nothing when it cannot be read.
    std::optional<std::uint64_t> startTimeTicks() const override {
        const auto stat = process_.stat();
        if (!stat) return std::nullopt;
        return stat->startTimeTicks;
    }
    std::optional<std::string> executablePath() const override { return process_.executablePath(); }

private:
    ProcProcess process_;
};

}  // namespace

const ProcProcessTable& ProcProcessTable::shared() {
    static const ProcProcessTable table;
    return table;
}

// Returns null when the process cannot be opened, so callers must check before using the handle.
std::unique_ptr<ProcessHandle> ProcProcessTable::open(pid_t pid) const {
    auto process = ProcProcess::open(pid, procRoot_);
    if (!process) return nullptr;
    return std::make_unique<ProcProcessHandle>(std::move(*process));
}

}  // namespace corvagate::platform

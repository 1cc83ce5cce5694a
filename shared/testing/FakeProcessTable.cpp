#include "testing/FakeProcessTable.hpp"

#include <utility>

#include "platform/process/ProcessAuditToken.hpp"

namespace corvagate::platform {

class FakeProcessTable::Handle final : public ProcessHandle {
public:
    Handle(const FakeProcessTable& table, pid_t pid) : table_(table), pid_(pid) {}

    std::optional<std::uint64_t> startTimeTicks() const override {
        std::lock_guard guard(table_.mutex_);
        const auto found = table_.processes_.find(pid_);
        if (found == table_.processes_.end()) return std::nullopt;
        return found->second.startTimeTicks;
    }

    std::optional<std::string> executablePath() const override {
        auto read = image();
        if (!read) return std::nullopt;
        return std::move(read->executablePath);
    }

    std::optional<ProcessImage> image() const override {
        std::lock_guard guard(table_.mutex_);
        const auto found = table_.processes_.find(pid_);
        if (found == table_.processes_.end()) return std::nullopt;
        Process& process = found->second;
        std::optional<ProcessImage> read;
        if (process.executablePath) read = ProcessImage{*process.executablePath, process.cdHash};
        if (process.replacedAfterPathReadBy) {
            process.startTimeTicks = *process.replacedAfterPathReadBy;
            process.replacedAfterPathReadBy.reset();
        }
        return read;
    }

private:
    const FakeProcessTable& table_;
    pid_t pid_;
};

void FakeProcessTable::setProcess(pid_t pid, Process process) {
    std::lock_guard guard(mutex_);
    processes_[pid] = std::move(process);
}

void FakeProcessTable::removeProcess(pid_t pid) {
    std::lock_guard guard(mutex_);
    processes_.erase(pid);
}

std::size_t FakeProcessTable::descriptionCount(pid_t pid) const {
    std::lock_guard guard(mutex_);
    const auto found = descriptions_.find(pid);
    return found == descriptions_.end() ? 0 : found->second;
}

void FakeProcessTable::setDescriptionHook(std::function<void(pid_t)> hook) {
    std::lock_guard guard(mutex_);
    descriptionHook_ = std::move(hook);
}

std::optional<EndpointSecurityExecEvent> FakeProcessTable::describe(pid_t pid) const {
    std::function<void(pid_t)> hook;
    {
        std::lock_guard guard(mutex_);
        hook = descriptionHook_;
    }
    if (hook) hook(pid);
    std::lock_guard guard(mutex_);
    const auto found = processes_.find(pid);
    if (found == processes_.end()) return std::nullopt;
    ++descriptions_[pid];
    Process& process = found->second;
    const auto tokenOf = [](pid_t of, const Process& running) {
        ProcessAuditToken token;
        token.effectiveUserID = running.effectiveUserID;
        token.pid = static_cast<std::uint32_t>(of);
        token.pidVersion = pidVersionOfStartTime(running.startTimeTicks);
        return token.bytes();
    };
    const auto fileOf = [](const std::string& path) { return EndpointSecurityFile{{path}}; };

    EndpointSecurityExecEvent event;
    if (process.executablePath) event.target.executable = fileOf(*process.executablePath);
    if (process.replacedAfterPathReadBy) {
        process.startTimeTicks = *process.replacedAfterPathReadBy;
        process.replacedAfterPathReadBy.reset();
    }
    event.target.auditToken = tokenOf(pid, process);
    if (const auto parent = processes_.find(process.parentPid); parent != processes_.end())
        event.target.parentAuditToken = tokenOf(parent->first, parent->second);
    event.target.responsibleAuditToken = event.target.parentAuditToken;
    if (process.cdHash) event.target.cdHash = *process.cdHash;
    if (process.terminal) event.target.tty = fileOf(*process.terminal);
    event.target.startTime = {static_cast<std::int64_t>(process.startTimeTicks), 0};
    for (const std::string& argument : process.arguments) event.arguments.push_back({argument});
    if (process.workingDirectory) event.cwd = fileOf(*process.workingDirectory);
    return event;
}

std::unique_ptr<ProcessHandle> FakeProcessTable::open(pid_t pid) const {
    std::lock_guard guard(mutex_);
    if (processes_.find(pid) == processes_.end()) return nullptr;
    return std::make_unique<Handle>(*this, pid);
}

}  // namespace corvagate::platform

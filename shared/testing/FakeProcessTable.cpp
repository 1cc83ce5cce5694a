#include "testing/FakeProcessTable.hpp"

#include <utility>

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
        std::lock_guard guard(table_.mutex_);
        const auto found = table_.processes_.find(pid_);
        if (found == table_.processes_.end()) return std::nullopt;
        std::optional<std::string> path = found->second.executablePath;
        if (found->second.replacedAfterPathReadBy) {
            found->second.startTimeTicks = *found->second.replacedAfterPathReadBy;
            found->second.replacedAfterPathReadBy.reset();
        }
        return path;
    }

    std::optional<pid_t> parentPid() const override {
        std::lock_guard guard(table_.mutex_);
        const auto found = table_.processes_.find(pid_);
        if (found == table_.processes_.end()) return std::nullopt;
        return found->second.parentPid;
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

std::unique_ptr<ProcessHandle> FakeProcessTable::open(pid_t pid) const {
    std::lock_guard guard(mutex_);
    if (processes_.find(pid) == processes_.end()) return nullptr;
    return std::make_unique<Handle>(*this, pid);
}

}  // namespace corvagate::platform

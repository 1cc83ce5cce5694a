// The prompt agent's readiness, probed at start and every second after.

#include <chrono>
#include <memory>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"

namespace corvagate {

void AppShellViewModel::refreshPromptAgentReadiness() {}

void AppShellViewModel::startPromptAgentStatusRefreshTimer() {
    promptAgentStatusRefreshTimer_.cancel();
    const std::weak_ptr<AppShellViewModel> weak = weak_from_this();
    promptAgentStatusRefreshTimer_ = mainExecutor_.scheduleRepeating(std::chrono::seconds(1), std::chrono::seconds(1),
                                                                     [weak, &executor = mainExecutor_] {
                                                                         executor.async([weak] {
                                                                             if (const auto model = weak.lock())
                                                                                 model->refreshPromptAgentReadiness();
                                                                         });
                                                                     });
}

}  // namespace corvagate

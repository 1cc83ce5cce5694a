#include "CorvaGate/viewmodel/PromptAgentDiagnostics.hpp"

namespace corvagate {

PromptAgentDiagnostics PromptAgentDiagnostics::placeholder() {
    PromptAgentDiagnostics diagnostics;
    diagnostics.helperBundlePath = "<unavailable>";
    diagnostics.statusFilePath = "<unavailable>";
    diagnostics.endpointPath = "<unavailable>";
    return diagnostics;
}

}  // namespace corvagate

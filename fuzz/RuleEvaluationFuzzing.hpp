#pragma once

// The filter's two ways to decide a flow must agree whatever the rules and the flow hold: the
// compiled set with its candidate pick, and the plain first-match walk over the list.

#include <string>
#include <vector>

#include "core-models/FlowContext.hpp"
#include "core-models/Rule.hpp"
#include "core-models/RuleList.hpp"
#include "core-models/UnknownTrafficMode.hpp"
#include "rules/rule-compiler/RuleCompiler.hpp"
#include "rules/rule-engine/RuleEngine.hpp"

#include "DocumentFuzzing.hpp"

namespace corvagate::fuzzing {

inline void checkEnginesAgree(const FlowContext& context, const RuleList& rules) {
    const CompiledRuleSet compiled = RuleCompiler::compile(rules);
    const RuleEngine engine;
    for (const auto mode : allCases<UnknownTrafficMode>()) {
        const FlowDecision fromSet = engine.evaluate(context, compiled, mode);
        const FlowDecision fromList = engine.evaluate(context, rules, mode);
        if (!(fromSet == fromList)) {
            fail("the compiled set and the rule list decide differently",
                 encodeJsonCompact(fromSet) + "\n" + encodeJsonCompact(fromList));
        }
    }
}

// A flow of a process with a parent, to a named host on a port.
inline const FlowContext& sampleFlow() {
    static const FlowContext flow = decodeJson<FlowContext>(R"({
        "ancestorChain": [{"childAuditTokens": [], "identity": {"argv": ["/bin/zsh"],
            "auditToken": "QEFCQ0RFRkdISUpLTE1OT1BRUlNUVVZXWFlaW1xdXl8=", "executablePath": "/bin/zsh",
            "launchTime": "2026-03-01T08:30:00Z", "pid": 164}, "state": "running", "tags": ["shell"]}],
        "dnsConfidence": "correlated",
        "flow": {"direction": "outbound", "extensionGeneratedID": "8A1E7C52-0C3D-4F5B-9E0A-1B2C3D4E5F60",
            "hostText": "api.github.com", "localEndpoint": {"host": "192.168.1.20", "port": 53122}, "port": 443,
            "remoteEndpoint": {"host": "140.82.112.3", "port": 443},
            "sourceAppAuditToken": "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=",
            "sourceProcessAuditToken": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
            "timestamp": "2026-03-01T08:30:06Z", "transportProtocol": "tcp"},
        "matchedHostname": "api.github.com",
        "matchedProcessNode": {"childAuditTokens": [], "identity": {"argv": ["/usr/bin/git", "push"],
            "auditToken": "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=", "executablePath": "/usr/bin/git",
            "launchTime": "2026-03-01T08:30:00Z", "pid": 4242, "ppid": 164}, "state": "running", "tags": ["git"]},
        "networkProfile": "default"})");
    return flow;
}

}  // namespace corvagate::fuzzing

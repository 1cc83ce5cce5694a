/*
 * Builds audit tokens and flows for tests, either with invented values that depend only on the pid
 * or from the live token of the running process.
 */
#include "testing/ProcessTokens.hpp"

#include <unistd.h>

namespace corvagate {

platform::ProcessAuditToken madeUpToken(std::uint32_t pid) {
    platform::ProcessAuditToken token;
    token.auditUserID = 1000;
    token.effectiveUserID = 1000;
    token.realUserID = 1000;
    token.pid = pid;
    // Pid 10 always gives version 70, so two calls with the same pid yield equal tokens.
    token.pidVersion = pid * 7;
    return token;
}

AuditToken madeUpAuditToken(std::uint32_t pid) {
    const auto bytes = madeUpToken(pid).bytes();
    return AuditToken(bytes.begin(), bytes.end());
}

platform::NetworkFilterFlow outboundFlowOfThisProcess(const std::string& hostname, std::uint16_t port) {
    platform::NetworkFilterFlow flow;
    flow.identifier = Uuid::random();
    // If the token cannot be read, the flow is still returned, with its token field left as it
    // was.
    if (const auto token = platform::readProcessAuditToken(::getpid())) {
        const auto bytes = token->bytes();
        flow.sourceProcessAuditToken = std::vector<std::uint8_t>(bytes.begin(), bytes.end());
    }
    flow.socketFlow =
        platform::NetworkFilterSocketFlow{platform::NetworkFilterHostEndpoint{"10.0.0.2", "50000"},
                                          platform::NetworkFilterHostEndpoint{"203.0.113.7", std::to_string(port)},
                                          hostname, platform::networkFilterProtocolTCP};
    return flow;
}

}  // namespace corvagate

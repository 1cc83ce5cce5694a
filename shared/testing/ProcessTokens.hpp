#pragma once

// Audit tokens for tests and benchmarks: made-up ones for process graphs and events, and this
// process's own, as the filter reads it for a socket's owner.

#include <cstdint>
#include <optional>
#include <string>

#include "core-models/ProcessIdentity.hpp"
#include "platform/content-filter/NetworkFilter.hpp"
#include "platform/process/ProcessAuditToken.hpp"

namespace corvagate {

// User 1000's process `pid`; its pid version follows from the pid, so each pid names one image.
platform::ProcessAuditToken madeUpToken(std::uint32_t pid);
AuditToken madeUpAuditToken(std::uint32_t pid);

// A new outbound TCP flow (a new identifier) of this process, with its live audit token, from
// 10.0.0.2:50000 to 203.0.113.7 at `port`, named `hostname`.
platform::NetworkFilterFlow outboundFlowOfThisProcess(const std::string& hostname, std::uint16_t port = 443);

}  // namespace corvagate

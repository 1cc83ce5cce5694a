#pragma once

// The flow record the host hands over, turned into the flow's identity and, with the process
// attribution, its context.

#include <cstdint>
#include <optional>
#include <string_view>

#include "core-models/FlowContext.hpp"
#include "core-models/FlowIdentity.hpp"
#include "foundation/Dates.hpp"
#include "platform/content-filter/NetworkFilter.hpp"
#include "process-graph/ProcessGraphStore.hpp"

namespace corvagate::FlowContextFactory {

// Absent without an endpoint, and when its port text is not a decimal number from 0 to 65535 (an
// optional leading sign allowed, nothing else); the host text is kept as given.
std::optional<NetworkEndpoint> networkEndpoint(const std::optional<platform::NetworkFilterHostEndpoint>& endpoint);

// Host and port of a URL's authority ("scheme://user@host:port/..."); the brackets of an IPv6
// address are not part of the host. A URL without an authority, or with an empty host, has no host.
struct UrlHostAndPort {
    std::optional<std::string> host;
    // Clamped into 0 to 65535; absent without a port.
    std::optional<std::uint16_t> port;
};
UrlHostAndPort urlHostAndPort(std::string_view url);

// The host text is the remote host name, else the remote endpoint's host, else the URL's host; the
// port is the remote endpoint's, and only without a remote endpoint the URL's.
FlowIdentity makeFlowIdentity(const platform::NetworkFilterFlow& flow, Timestamp now);

// The matched host name repeats the host text; DNS confidence unknown, network profile default.
FlowContext makeFlowContext(FlowIdentity identity, ProcessGraphCorrelation correlation);

}  // namespace corvagate::FlowContextFactory

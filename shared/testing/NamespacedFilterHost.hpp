#pragma once

// The real netfilter host as tests and benchmarks run it inside a private network namespace of
// their own (platform/netfilter/PrivateNetworkNamespace.hpp): chains of the test's own, few workers, quiet,
// and a flow's scan of /proc on the flow's own thread.

#include <filesystem>
#include <optional>
#include <string>

#include "platform/content-filter/NetworkFilter.hpp"
#include "platform/netfilter/LinuxNetworkFilterHost.hpp"

namespace corvagate::platform {

// `configuration` is where the host reads its filter configuration (see writeFilterConfiguration);
// its nameservers are those of "resolv.conf" beside it, none until a test writes one.
LinuxNetworkFilterHost::Options namespacedFilterHostOptions(const std::string& chainPrefix,
                                                            const std::filesystem::path& configuration);

// A configuration document the host accepts: owned by the caller (root) and writable by no one else.
void writeFilterConfiguration(const std::filesystem::path& path, const std::string& document);

// Starts `host` with `factory` and waits for the start to complete; its error, if any.
std::optional<NetworkFilterError> startAndWait(LinuxNetworkFilterHost& host,
                                               const NetworkFilterProviderFactory& factory);

}  // namespace corvagate::platform

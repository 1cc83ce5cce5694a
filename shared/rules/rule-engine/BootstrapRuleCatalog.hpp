#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core-models/Rule.hpp"

// The built-in allowlist: allow rules that keep CorvaGate itself, its prompt transport, name
// resolution, and the Codex desktop app with its helpers and everything started below it reachable
// while unknown traffic waits for a decision. On Linux, name resolution is the resolver service's
// executable (systemd-resolved, where it is installed) and port 53 of the nameservers the system is
// configured with (resolv.conf); the trust daemon has no counterpart here. The filter appends these rules to
// whatever rule snapshot it uses, so clearing the user's rules never removes them; at priority
// -10000 any ordinary user rule that matches the same flow is tried first.
//
// A rule that names a program (its executable, a path pattern, its bundle, team or signing
// identifier, or an ancestor's) vouches for whatever runs inside that program, and on Linux a
// process is whatever the user who started it makes of it: a library it preloads, a debugger that
// writes its code. What can be trusted is the user, not the file. So such a rule decides only flows
// of processes whose real and effective users are both root or the console user; the resolver's
// rule also those of the resolver's service account. The nameserver rules name no program and
// decide anyone's flows.
namespace corvagate::BootstrapRuleCatalog {

inline constexpr std::string_view codexTeamIdentifier = "2DC432GLL2";
inline constexpr std::string_view codexBundleIdentifier = "com.openai.codex";
inline constexpr std::string_view codexHelperBundleIdentifier = "com.openai.codex.helper";
inline constexpr std::string_view codexMainExecutablePath = "/Applications/Codex.app/Contents/MacOS/Codex";
inline constexpr std::string_view codexHelperExecutablePath =
    "/Applications/Codex.app/Contents/Frameworks/Codex Helper.app/Contents/MacOS/Codex Helper";
inline constexpr std::string_view codexHelperExecutableGlob =
    "/Applications/Codex.app/Contents/Frameworks/Codex Helper*.app/Contents/MacOS/Codex Helper*";
inline constexpr std::string_view codexElectronHelperExecutableGlob =
    "/Applications/Codex.app/Contents/Frameworks/Electron Framework.framework/Helpers/*";
inline constexpr std::string_view codexAppServerExecutablePath = "/Applications/Codex.app/Contents/Resources/codex";
inline constexpr std::string_view codexContentsExecutableGlob = "/Applications/Codex.app/Contents/*";
inline constexpr std::string_view dnsResolverExecutablePath = "/usr/lib/systemd/systemd-resolved";
// The account the resolver service runs as.
inline constexpr std::string_view dnsResolverServiceAccount = "systemd-resolve";
inline constexpr std::string_view corvaGateBundleIdentifier = "com.tovrel.CorvaGate";
inline constexpr std::string_view corvaGateAgentBundleIdentifier = "com.tovrel.CorvaGate.Agent";
inline constexpr std::string_view corvaGateExecutablePath = "/Applications/CorvaGate.app/Contents/MacOS/CorvaGate";
inline constexpr std::string_view corvaGateAgentExecutablePath =
    "/Applications/CorvaGate.app/Contents/Library/LoginItems/CorvaGateAgent.app/Contents/MacOS/CorvaGateAgent";

// The 18 rules in their fixed order, with fixed ids so that a decision names the same rule in
// every run and every program. Each call returns a fresh copy of a list built once. Never fails.
std::vector<Rule> developerBootstrapRules();

// As many nameservers as the resolver reads from resolv.conf.
inline constexpr std::size_t nameserverRuleLimit = 3;
// One rule per IPv4 nameserver (of the first three, in their standard text form, with fixed ids by
// position): outbound flows to its port 53. The rule language has no selector for an IPv6 address, so
// those get none.
std::vector<Rule> nameResolutionRules(std::span<const std::string> nameservers);

// How far these rules trust a process, from least to most.
enum class ProcessTrust : std::uint8_t {
    anyProcess,
    resolverService,
    rootOrConsoleUser,
};

// The trust a process needs for a rule of this catalog to decide its flows.
ProcessTrust requiredTrust(const Rule& rule);

// The users whose processes are trusted besides root's; absent ones trust nobody.
struct TrustedUsers {
    std::optional<std::uint32_t> consoleUser;
    std::optional<std::uint32_t> resolverService;
};
// The trust of a process that runs with these real and effective user ids: the lesser of the two.
ProcessTrust trustOf(std::uint32_t realUser, std::uint32_t effectiveUser, const TrustedUsers& users);

}  // namespace corvagate::BootstrapRuleCatalog

#pragma once

#include <string_view>
#include <vector>

#include "core-models/Rule.hpp"

// The built-in allowlist: allow rules that keep CorvaGate itself, its prompt transport, the system
// resolver and trust daemon, and the Codex desktop app with its helpers and everything started
// below it reachable while unknown traffic waits for a decision. The filter appends these rules to
// whatever rule snapshot it uses, so clearing the user's rules never removes them; at priority
// -10000 any ordinary user rule that matches the same flow is tried first.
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
inline constexpr std::string_view macOSDNSResponderExecutablePath = "/usr/sbin/mDNSResponder";
inline constexpr std::string_view macOSTrustDaemonExecutablePath = "/usr/libexec/trustd";
inline constexpr std::string_view corvaGateBundleIdentifier = "com.tovrel.CorvaGate";
inline constexpr std::string_view corvaGateAgentBundleIdentifier = "com.tovrel.CorvaGate.Agent";
inline constexpr std::string_view corvaGateExecutablePath = "/Applications/CorvaGate.app/Contents/MacOS/CorvaGate";
inline constexpr std::string_view corvaGateAgentExecutablePath =
    "/Applications/CorvaGate.app/Contents/Library/LoginItems/CorvaGateAgent.app/Contents/MacOS/CorvaGateAgent";

// The 19 rules in their fixed order, with fixed ids so that a decision names the same rule in
// every run and every program. Each call returns a fresh copy of a list built once. Never fails.
std::vector<Rule> developerBootstrapRules();

}  // namespace corvagate::BootstrapRuleCatalog

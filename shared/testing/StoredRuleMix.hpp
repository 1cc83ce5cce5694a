#pragma once

// The rules a busy machine has stored, for benchmarks: a realistic mix whose every rule names one of
// `appCount` applications by executable and signer.

#include <string>
#include <vector>

#include "core-models/Rule.hpp"

namespace corvagate::StoredRuleMix {

inline constexpr int appCount = 50;

std::string appExecutable(int app);
std::string appSigner(int app);
// The host that exact-host rule `i` names (rules with i % 20 < 12 are exact-host rules).
std::string exactHost(int i);

// Most stored rules come from answered prompts, which name the process, its signer, the exact
// host and the port; the rest are hand-written: suffixes, globs, networks, ports and process-only
// rules. Per 20 rules: 12 exact host, 2 suffix, 1 glob, 1 CIDR, 2 exact port, 1 port range, 1
// process only (with a tag or ancestor now and then). Rule i is for app i % appCount; every 50th is
// disabled. Fresh random ids on every call.
std::vector<Rule> rules(int count);

}  // namespace corvagate::StoredRuleMix

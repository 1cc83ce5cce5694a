/*
 * Builds two sets of allow rules and works out how far a process must be trusted before one of
 * them may decide its flows. A fixed table is turned into rules once and handed out as copies,
 * while the nameserver rules are made anew from the addresses given on each call. Both go through
 * one builder, so they differ only in id, name and selectors. requiredTrust and trustOf answer in
 * the same ordered enum, so what a rule needs can be compared with what a process has.
 */
#include "rules/rule-engine/BootstrapRuleCatalog.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace corvagate::BootstrapRuleCatalog {
namespace {

constexpr std::string_view notes =
    "Built-in CorvaGate bootstrap allowlist so CorvaGate, its prompt transport, and Codex stay reachable while "
    "prompt-first filtering is enabled.";

// Named because two places depend on it: the table entry below, and requiredTrust, which
// recognises the resolver's rule by this id alone.
constexpr std::string_view dnsResolverRuleID = "1756204E-D39D-4EFB-A49D-53A160832B27";

// Indexed by position in the nameserver list. Raising the limit needs as many new ids here: the
// compiler accepts a shorter list and fills the rest with empty text.
constexpr std::array<std::string_view, nameserverRuleLimit> nameserverRuleIDs = {
    "5E0C9B7A-2D41-4F6E-9A83-1C7B5D2E8F01", "5E0C9B7A-2D41-4F6E-9A83-1C7B5D2E8F02",
    "5E0C9B7A-2D41-4F6E-9A83-1C7B5D2E8F03"};

// An empty destination puts no limit on where a flow goes, and an empty subject none on which
// process it belongs to, because the engine only tests the selectors that are present.
Rule bootstrapRule(std::string_view id, std::string_view name, std::vector<RuleSubject> subject,
                   std::vector<RuleDestination> destination = {}) {
    const auto parsed = Uuid::parse(id);
    if (!parsed) std::abort();  // the table below is fixed; a typo there must not ship
    Rule rule;
    rule.id = *parsed;
    rule.enabled = true;
    rule.name = Text(name);
    rule.action = RuleAction::allow;
    rule.subject = std::move(subject);
    rule.destination = std::move(destination);
    rule.scope = RuleScope::persistent;
    rule.origin = RuleOrigin::bootstrap;
    rule.priority = -10000;
    rule.notes = Text(notes);
    return rule;
}

// Each entry has a single subject selector. The ways to recognise one program are separate rules
// because any matching rule is enough, whereas selectors inside one rule must all match.
std::vector<Rule> buildRules() {
    using S = RuleSubject;
    return {
        bootstrapRule("A0C6C3F3-4C15-4D9B-8C80-4E465E3A42A1", "Bootstrap allow Codex team",
                      {S::teamID(codexTeamIdentifier)}),
        bootstrapRule("7F6B6842-EC33-4A84-B2F8-A6E1CFF82D95", "Bootstrap allow Codex app",
                      {S::bundleID(codexBundleIdentifier)}),
        bootstrapRule("D4F5B23E-6229-4338-B0A9-C6DA7CA4D101", "Bootstrap allow Codex helper",
                      {S::bundleID(codexHelperBundleIdentifier)}),
        bootstrapRule("1B32CB3A-B0EF-48D4-9BF3-FF99A76D0CC5", "Bootstrap allow Codex main executable",
                      {S::exactExecutable(codexMainExecutablePath)}),
        bootstrapRule("7AE63139-151B-4C55-B1A2-3FC889FE0E66", "Bootstrap allow Codex app-server",
                      {S::exactExecutable(codexAppServerExecutablePath)}),
        bootstrapRule("0567F89C-BB22-489F-B539-63833E6056E7", "Bootstrap allow Codex helper executable",
                      {S::exactExecutable(codexHelperExecutablePath)}),
        bootstrapRule("CECF13AC-F2DE-44CF-B5DC-BEFD6EEAF8E7", "Bootstrap allow Codex helper executable variants",
                      {S::pathGlob(codexHelperExecutableGlob)}),
        bootstrapRule("D1EEA7D4-6B3F-4DB5-9508-EFA5247D3EFB", "Bootstrap allow Electron helper executables for Codex",
                      {S::pathGlob(codexElectronHelperExecutableGlob)}),
        bootstrapRule("FA3E8C78-0EAF-4F59-9D5A-3C2042F9C2C8", "Bootstrap allow Codex app contents executables",
                      {S::pathGlob(codexContentsExecutableGlob)}),
        bootstrapRule("205E1D4B-5339-47C7-834C-7B5A28526F77", "Bootstrap allow Codex descendants by app bundle",
                      {S::ancestorBundleID(codexBundleIdentifier)}),
        bootstrapRule("61995D44-9C1A-4024-A5F8-2AD56B8C2A6D", "Bootstrap allow Codex descendants by helper bundle",
                      {S::ancestorBundleID(codexHelperBundleIdentifier)}),
        // The Codex bundle identifiers double as the signing identifiers of its processes.
        bootstrapRule("70F6959E-D3EF-4D58-BE26-5E7A7E7F5A0D", "Bootstrap allow Codex descendants by app signing ID",
                      {S::ancestorSigningID(codexBundleIdentifier)}),
        bootstrapRule("BC717901-F30E-48F6-BD59-39B71FBBE19A", "Bootstrap allow Codex descendants by helper signing ID",
                      {S::ancestorSigningID(codexHelperBundleIdentifier)}),
        bootstrapRule(dnsResolverRuleID, "Bootstrap allow DNS resolver",
                      {S::exactExecutable(dnsResolverExecutablePath)}),
        bootstrapRule("7E3F976C-796A-4D7A-9FC3-EA6D39F4F5A2", "Bootstrap allow CorvaGate app",
                      {S::bundleID(corvaGateBundleIdentifier)}),
        bootstrapRule("A5E64491-1C31-4E72-A91F-059C7BD70110", "Bootstrap allow CorvaGate app executable",
                      {S::exactExecutable(corvaGateExecutablePath)}),
        bootstrapRule("DD3ED012-7A68-4B8C-9A4D-026A8A5F08B4", "Bootstrap allow CorvaGate agent",
                      {S::bundleID(corvaGateAgentBundleIdentifier)}),
        bootstrapRule("13C41C5E-667A-4EF7-9BF2-F9F31FDADCDC", "Bootstrap allow CorvaGate agent executable",
                      {S::exactExecutable(corvaGateAgentExecutablePath)}),
    };
}

}  // namespace

std::vector<Rule> developerBootstrapRules() {
    // Initialising a function-local static is thread-safe, so concurrent first calls still build
    // the list once.
    static const std::vector<Rule> rules = buildRules();
    return rules;
}

// Ids follow the position in the input, not in the result: with an IPv6 entry first and an IPv4
// entry second, the one rule returned carries the second id. A nameserver thus keeps its id
// whatever kind of address stands before it.
std::vector<Rule> nameResolutionRules(std::span<const std::string> nameservers) {
    std::vector<Rule> rules;
    // The smaller of the two bounds also keeps i inside nameserverRuleIDs.
    for (std::size_t i = 0; i < std::min(nameservers.size(), nameserverRuleLimit); ++i) {
        // The rule language names hosts, not IPv6 addresses: an IPv6 nameserver gets no rule.
        if (nameservers[i].find(':') != std::string::npos) continue;
        // A flow's host text is its remote address when no name is known for it, in the same form.
        rules.push_back(
            bootstrapRule(nameserverRuleIDs[i], "Bootstrap allow name resolution to " + nameservers[i], {},
                          {RuleDestination::hostnameExact(Text(nameservers[i])), RuleDestination::portExact(53),
                           RuleDestination::direction(FlowDirection::outbound)}));
    }
    return rules;
}

// Goes by the rule's content, not its origin: without a subject no trust is needed, and a rule
// with a subject needs the highest level unless it has the resolver's id.
ProcessTrust requiredTrust(const Rule& rule) {
    if (rule.subject.empty()) return ProcessTrust::anyProcess;
    static const Uuid resolverRule = *Uuid::parse(dnsResolverRuleID);
    return rule.id == resolverRule ? ProcessTrust::resolverService : ProcessTrust::rootOrConsoleUser;
}

// std::min relies on the enum running from least to most trust, so its order must be kept. An
// ordinary real user with effective user 0 gets anyProcess; the console user with the resolver's
// account as effective user gets resolverService.
ProcessTrust trustOf(std::uint32_t realUser, std::uint32_t effectiveUser, const TrustedUsers& users) {
    const auto trustOfUser = [&](std::uint32_t user) {
        // An absent account is an empty optional, which equals no user id. This test comes first,
        // so an id that is both the console user's and the resolver's gets the higher level.
        if (user == 0 || user == users.consoleUser) return ProcessTrust::rootOrConsoleUser;
        if (user == users.resolverService) return ProcessTrust::resolverService;
        return ProcessTrust::anyProcess;
    };
    return std::min(trustOfUser(realUser), trustOfUser(effectiveUser));
}

}  // namespace corvagate::BootstrapRuleCatalog

// The automation runs' seed rules, installed at start-up with the automation bridge on.

#include <exception>
#include <string>
#include <vector>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "CorvaGate/viewmodel/AutomationRuleProfile.hpp"
#include "CorvaGate/viewmodel/RuleEditorError.hpp"
#include "CorvaGate/viewmodel/RuleHostName.hpp"
#include "foundation/NumberParsing.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

// Turns environment variables into one ready-made filter rule at start-up. seedAutomationRules
// chooses a profile, copies the host and port into the static rule fields and calls the matching
// installer, which passes its profile on to installAutomationSeedRule. That method takes the fixed
// settings from seedRule, checks both fields, builds the rule and merges it into the stored ones.
// The fields are the only route by which host and port reach it, so they must be set before an
// installer is called. Refused input and failed writes are reported through ruleSyncStatus_.
std::optional<AutomationRuleProfile> automationRuleProfile(const std::map<std::string, std::string>& environment) {
    if (const auto named = environment.find("CORVAGATE_AUTOMATION_RULE_PROFILE"); named != environment.end()) {
        // A name that matches no profile is not an error. Control drops to the check below, so a
        // misspelt name with the host and port variables present yields the static drop rule.
        if (auto profile = fromRawValue<AutomationRuleProfile>(lowercased(trimWhitespaceAndNewlines(named->second))))
            return profile;
    }
    // Only the presence of the variables counts here. A blank host or port still selects the
    // profile and is refused later by the installer, which says why.
    if (environment.contains("CORVAGATE_AUTOMATION_RULE_HOST") &&
        environment.contains("CORVAGATE_AUTOMATION_RULE_PORT"))
        return AutomationRuleProfile::staticDrop;
    return std::nullopt;
}

void AppShellViewModel::seedAutomationRules() {
    const auto& environment = services_.processInformation->environment();
    const auto profile = automationRuleProfile(environment);
    const auto host = environment.find("CORVAGATE_AUTOMATION_RULE_HOST");
    const auto port = environment.find("CORVAGATE_AUTOMATION_RULE_PORT");
    // A named profile is not enough by itself: without both variables nothing is installed, and
    // neither the fields nor the status change.
    if (!profile || host == environment.end() || port == environment.end()) return;
    // The text goes in as it was given, since the installer does the trimming and checking.
    staticRuleHost_.set(host->second);
    staticRulePort_.set(port->second);
    switch (*profile) {
        case AutomationRuleProfile::staticDrop:
            installStaticDropRule(false);
            break;
        case AutomationRuleProfile::staticAsk:
            installStaticAskRule(false);
            break;
        case AutomationRuleProfile::parentChildShellDrop:
            installParentChildShellDropRule(false);
            break;
        case AutomationRuleProfile::warpShellGradleJavaDrop:
            installWarpShellGradleJavaDropRule(false);
            break;
    }
}

// Gives no port for blank text, for text that does not parse as a 16-bit unsigned number, and for
// zero. For example, " 443 " is trimmed and gives 443, while "0" parses but is turned away by the
// last check.
std::optional<std::uint16_t> AppShellViewModel::parsedStaticRulePort() const {
    const std::string text = trimWhitespaceAndNewlines(staticRulePort_.value());
    if (text.empty()) return std::nullopt;
    const auto port = parseInteger<std::uint16_t>(text);
    if (!port || *port == 0) return std::nullopt;
    return port;
}

namespace {

// One seed rule and its texts.
struct SeedRule {
    // What the host and port messages call the rule: "Failed to export the " + this + ": …".
    std::string_view exportedRule;
    // Ends in a space because host and port are appended directly, as in "Static drop
    // example.com:443".
    std::string_view namePrefix;
    RuleAction action;
    std::vector<RuleSubject> subject;
    // Adds a TCP condition to the destination; when false, the rule names just the host and the
    // port.
    bool tcpOnly;
    std::int64_t priority;
    std::string_view notes;
    // Opens both the message shown right after the write and the one for a finished sync, so it
    // has to read well before the target in each.
    std::string_view exportText;
    std::string_view failureContext;
    // Precedes the text of an exception thrown while storing the rule; exportedRule serves the
    // messages for input refused before that.
    std::string_view errorPrefix;
};

// The four rules are function-local statics, built on the first call and kept until the program
// ends, so callers may hold the returned reference.
const SeedRule& seedRule(AutomationRuleProfile profile) {
    static const SeedRule staticDrop{"drop rule",
                                     "Static drop ",
                                     RuleAction::drop,
                                     {},
                                     false,
                                     1000,
                                     "Ticket 11 static host+port drop rule",
                                     "Exported 1 static drop rule for ",
                                     "sync the active content-filter rule",
                                     "Failed to export shared rules: "};
    static const SeedRule staticAsk{"ask rule",
                                    "Static ask ",
                                    RuleAction::ask,
                                    {},
                                    true,
                                    900,
                                    "Phase 7 static host+port prompt seed rule",
                                    "Exported 1 static ask rule for ",
                                    "sync the active content-filter ask rule",
                                    "Failed to export shared ask rules: "};
    // Has a single subject condition, a shell tag on an ancestor, where the two static rules leave
    // the subject empty.
    static const SeedRule parentChildShellDrop{"lineage drop rule",
                                               "Parent-child shell drop ",
                                               RuleAction::drop,
                                               {RuleSubject::ancestorProcessTag(ProcessTag::shell)},
                                               true,
                                               1100,
                                               "Ticket 19 parent-child lineage rule for shell-launched children.",
                                               "Exported 1 parent-child shell drop rule for ",
                                               "sync the active content-filter lineage rule",
                                               "Failed to export shared lineage rules: "};
    // Lists four subject conditions: three tags are looked for on ancestors, the last on the
    // process itself.
    static const SeedRule warpShellGradleJavaDrop{
        "Warp/Gradle lineage rule",
        "Warp Gradle Java drop ",
        RuleAction::drop,
        {RuleSubject::ancestorProcessTag(ProcessTag::warp), RuleSubject::ancestorProcessTag(ProcessTag::shell),
         RuleSubject::ancestorProcessTag(ProcessTag::gradleWrapper), RuleSubject::processTag(ProcessTag::javaGradle)},
        true,
        1200,
        "Ticket 20 Warp/shell/gradle/java lineage rule.",
        "Exported 1 Warp/Gradle lineage drop rule for ",
        "sync the active content-filter Warp/Gradle lineage rule",
        "Failed to export shared Warp/Gradle lineage rules: "};
    switch (profile) {
        case AutomationRuleProfile::staticDrop:
            return staticDrop;
        case AutomationRuleProfile::staticAsk:
            return staticAsk;
        case AutomationRuleProfile::parentChildShellDrop:
            return parentChildShellDrop;
        // Leaves through the return below the switch, so the function yields a rule on every path.
        case AutomationRuleProfile::warpShellGradleJavaDrop:
            break;
    }
    return warpShellGradleJavaDrop;
}

}  // namespace

// The installers record no event of their own (start-up calls them with false); only a failed sync
// of what they wrote does.
void AppShellViewModel::installStaticDropRule(bool /*recordEvent*/) {
    installAutomationSeedRule(AutomationRuleProfile::staticDrop);
}

void AppShellViewModel::installStaticAskRule(bool /*recordEvent*/) {
    installAutomationSeedRule(AutomationRuleProfile::staticAsk);
}

void AppShellViewModel::installParentChildShellDropRule(bool /*recordEvent*/) {
    installAutomationSeedRule(AutomationRuleProfile::parentChildShellDrop);
}

void AppShellViewModel::installWarpShellGradleJavaDropRule(bool /*recordEvent*/) {
    installAutomationSeedRule(AutomationRuleProfile::warpShellGradleJavaDrop);
}

// Checks the host, then the port, and only then builds and stores the rule, so refused input
// leaves the stored rules untouched. When both are wrong, the status names just the host.
void AppShellViewModel::installAutomationSeedRule(AutomationRuleProfile profile) {
    const SeedRule& seed = seedRule(profile);
    // Shared start of the messages for refused input, for example "Failed to export the drop rule:
    // host must not be empty."
    const std::string failedExport = "Failed to export the " + std::string(seed.exportedRule);
    const std::string typedHost = trimWhitespaceAndNewlines(staticRuleHost_.value());
    if (typedHost.empty()) {
        ruleSyncStatus_.set(failedExport + ": host must not be empty.");
        return;
    }
    // Stored as the Rules page stores a typed host: a host kept in capitals would never match.
    std::string host;
    try {
        host = ruleHostName(typedHost);
    } catch (const RuleEditorError& error) {
        ruleSyncStatus_.set(failedExport + ": " + error.what());
        return;
    }
    const auto port = parsedStaticRulePort();
    if (!port) {
        ruleSyncStatus_.set(failedExport + ": port must be an integer between 1 and 65535.");
        return;
    }
    // Host "example.com" with port 443 gives "example.com:443", used in the rule's name and in the
    // status texts.
    const std::string target = host + ":" + std::to_string(*port);

    Rule rule;
    // A new id is drawn on every call, so installing one profile twice hands the merge two rules
    // with different ids.
    rule.id = services_.uuidSource->next();
    rule.enabled = true;
    rule.name = std::string(seed.namePrefix) + target;
    rule.action = seed.action;
    rule.subject = seed.subject;
    // Uses the host as ruleHostName returned it, not the typed text, so the condition and the name
    // shown agree.
    rule.destination = {RuleDestination::hostnameExact(host), RuleDestination::portExact(*port)};
    if (seed.tcpOnly) rule.destination.push_back(RuleDestination::transportProtocol(TransportProtocol::tcp));
    rule.scope = RuleScope::persistent;
    rule.origin = RuleOrigin::manual;
    rule.priority = seed.priority;
    rule.notes = Text(seed.notes);

    const std::string exported(seed.exportText);
    // The merge callback borrows the local rule and therefore has to run before this method
    // returns. The other callback owns its text and can be called later.
    try {
        // The merge runs under the file's lock, on the rules stored at that moment.
        // Live protection only while the flow filter runs; otherwise the configuration waits for it.
        persistVisibleRules([&rule](const RuleList& stored) { return mergedVisibleRules(stored, rule); },
                            [synced = exported + target + " and synced "](const AppShellViewModel& model) {
                                // Evaluated when the callback runs, so the wording follows the
                                // state at that time. An empty answer, given while the filter's
                                // status is not loaded, counts as not live.
                                return synced + (model.protectionLive().value_or(false)
                                                     ? "the active content-filter configuration."
                                                     : "the content filter's configuration.");
                            },
                            std::string(seed.failureContext), std::nullopt);
        // The sync it started reports later; until then this says what was written.
        ruleSyncStatus_.set(
            exported + target + " to the shared flow-filter snapshot. Syncing " +
            (flowFilterRunning() ? "the live content-filter configuration." : "the content filter's configuration."));
    } catch (const std::exception& error) {
        // Replaces whatever the status showed, so a failed write is not left looking like an
        // export.
        ruleSyncStatus_.set(std::string(seed.errorPrefix) + error.what());
    }
}

}  // namespace corvagate

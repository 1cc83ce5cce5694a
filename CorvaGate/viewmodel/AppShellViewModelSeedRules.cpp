// The automation runs' seed rules, installed at start-up with the automation bridge on.

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"
#include "CorvaGate/viewmodel/AutomationRuleProfile.hpp"
#include "foundation/NumberParsing.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

std::optional<AutomationRuleProfile> automationRuleProfile(const std::map<std::string, std::string>& environment) {
    if (const auto named = environment.find("CORVAGATE_AUTOMATION_RULE_PROFILE"); named != environment.end()) {
        if (auto profile = fromRawValue<AutomationRuleProfile>(lowercased(trimWhitespaceAndNewlines(named->second))))
            return profile;
    }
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
    if (!profile || host == environment.end() || port == environment.end()) return;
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

std::optional<std::uint16_t> AppShellViewModel::parsedStaticRulePort() const {
    const std::string text = trimWhitespaceAndNewlines(staticRulePort_.value());
    if (text.empty()) return std::nullopt;
    const auto port = parseInteger<std::uint16_t>(text);
    if (!port || *port == 0) return std::nullopt;
    return port;
}

void AppShellViewModel::installStaticDropRule(bool /*recordEvent*/) {}

void AppShellViewModel::installStaticAskRule(bool /*recordEvent*/) {}

void AppShellViewModel::installParentChildShellDropRule(bool /*recordEvent*/) {}

void AppShellViewModel::installWarpShellGradleJavaDropRule(bool /*recordEvent*/) {}

}  // namespace corvagate

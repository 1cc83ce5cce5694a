#include "rules/rule-compiler/RuleCompiler.hpp"

#include <chrono>
#include <string>

#include "rules/rule-compiler/RuleOrdering.hpp"
#include "rules/rule-dsl/RuleDSLValidator.hpp"

namespace corvagate::RuleCompiler {

CompiledRuleSet compile(std::vector<Rule> rules) {
    std::vector<Uuid> disabledRuleIDs;
    RuleValidationIssueMap validationIssuesByRuleID;
    std::vector<Rule> kept;
    kept.reserve(rules.size());
    for (Rule& rule : rules) {
        if (!rule.enabled) {
            disabledRuleIDs.push_back(rule.id);
            continue;
        }
        if (auto issues = RuleDSLValidator::validate(rule); !issues.empty()) {
            // A later rule with the same id replaces what an earlier one recorded.
            validationIssuesByRuleID.insert_or_assign(Text(rule.id.string()), std::move(issues));
            continue;
        }
        kept.push_back(std::move(rule));
    }
    std::vector<Rule> orderedRules = RuleOrdering::sorted(std::move(kept));

    RuleIDIndex exactHostnameIndex;
    exactHostnameIndex.reserve(orderedRules.size());
    RuleIDIndex hostnameSuffixIndex;
    std::vector<Uuid> hostnameGlobRuleIDs;
    RuleIDIndex ipCIDRIndex;
    RuleIDIndex exactPortIndex;
    std::vector<Uuid> fallbackRuleIDs;
    for (const Rule& rule : orderedRules) {
        bool indexed = false;
        for (const RuleDestination& selector : rule.destination) {
            using Kind = RuleDestination::Kind;
            switch (selector.kind()) {
                case Kind::hostnameExact:
                    exactHostnameIndex[selector.text()].push_back(rule.id);
                    indexed = true;
                    break;
                case Kind::hostnameSuffix:
                    hostnameSuffixIndex[selector.text()].push_back(rule.id);
                    indexed = true;
                    break;
                case Kind::hostnameGlob:
                    hostnameGlobRuleIDs.push_back(rule.id);
                    indexed = true;
                    break;
                case Kind::ipCIDR:
                    ipCIDRIndex[selector.text()].push_back(rule.id);
                    indexed = true;
                    break;
                case Kind::portExact:
                    exactPortIndex[Text(std::to_string(selector.port()))].push_back(rule.id);
                    indexed = true;
                    break;
                case Kind::portRange:
                case Kind::transportProtocol:
                case Kind::direction:
                    break;
            }
        }
        if (!indexed) fallbackRuleIDs.push_back(rule.id);
    }

    return CompiledRuleSet(std::chrono::system_clock::now(), 1, std::move(orderedRules), std::move(disabledRuleIDs),
                           std::move(validationIssuesByRuleID), std::move(exactHostnameIndex),
                           std::move(hostnameSuffixIndex), std::move(hostnameGlobRuleIDs), std::move(ipCIDRIndex),
                           std::move(exactPortIndex), std::move(fallbackRuleIDs));
}

}  // namespace corvagate::RuleCompiler

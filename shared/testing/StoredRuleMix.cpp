/*
 * Generates a repeatable set of rules in which everything but the random ids follows from the
 * index. Applications take turns through appCount, and the index modulo 20 picks the kind of
 * destination. The other fields use their own periods, some of which line up with that cycle, so
 * changing one modulus shifts which combinations occur.
 */
#include "testing/StoredRuleMix.hpp"

#include <cstdint>
#include <utility>

namespace corvagate::StoredRuleMix {

std::string appExecutable(int app) {
    return "/Applications/App" + std::to_string(app) + ".app/Contents/MacOS/App" + std::to_string(app);
}
std::string appSigner(int app) { return "com.vendor" + std::to_string(app % 7) + ".app" + std::to_string(app); }
// For example, 100 gives host100.service3.example.com.
std::string exactHost(int i) {
    return "host" + std::to_string(i) + ".service" + std::to_string(i % 97) + ".example.com";
}

std::vector<Rule> rules(int count) {
    std::vector<Rule> result;
    result.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const int app = i % appCount;
        Rule rule;
        rule.id = Uuid::random();
        // Disables 49, 99, 149 and so on, which fall alternately on kinds 9 and 19.
        rule.enabled = i % 50 != 49;
        rule.name = "Rule " + std::to_string(i) + " for App" + std::to_string(app);
        rule.action = i % 3 == 0 ? RuleAction::drop : RuleAction::allow;
        rule.scope = RuleScope::persistent;
        // Since 4 divides 20, origin is tied to kind: kinds 0, 4, 8, 12 and 16 are manual, the
        // rest promptResolved.
        rule.origin = i % 4 == 0 ? RuleOrigin::manual : RuleOrigin::promptResolved;
        rule.priority = i % 10 == 0 ? 10 : 0;
        rule.subject = {RuleSubject::exactExecutable(appExecutable(app)), RuleSubject::signingID(appSigner(app))};
        // Of each 20 rules, 12 name an exact host, 2 a suffix, 1 a glob, 1 an address block, 2 a
        // port, 1 a port range, and 1 has no destination.
        const int kind = i % 20;
        if (kind < 12) {
            rule.destination = {RuleDestination::hostnameExact(exactHost(i)), RuleDestination::portExact(443),
                                RuleDestination::transportProtocol(TransportProtocol::tcp)};
        } else if (kind < 14) {
            rule.destination = {RuleDestination::hostnameSuffix(".corp" + std::to_string(i) + ".example.net")};
        } else if (kind == 14) {
            rule.destination = {RuleDestination::hostnameGlob("api-*.cdn" + std::to_string(i) + ".example.org")};
        } else if (kind == 15) {
            rule.destination = {RuleDestination::ipCIDR("10." + std::to_string(i % 256) + "." +
                                                        std::to_string((i / 256) % 256) + ".0/24")};
        } else if (kind < 18) {
            // Stays within 1024 to 6023, so the cast loses nothing.
            rule.destination = {RuleDestination::portExact(static_cast<std::uint16_t>(1024 + i % 5000))};
        } else if (kind == 18) {
            rule.destination = {RuleDestination::portRange(static_cast<std::uint16_t>(20000 + i % 1000),
                                                           static_cast<std::uint16_t>(20100 + i % 1000))};
        } else {
            // Index 19 gets the terminal ancestor tag, 39 the node tag, as a third subject
            // selector.
            rule.subject.push_back(i % 40 == 19 ? RuleSubject::ancestorProcessTag(ProcessTag::terminal)
                                                : RuleSubject::processTag(ProcessTag::node));
        }
        result.push_back(std::move(rule));
    }
    return result;
}

}  // namespace corvagate::StoredRuleMix

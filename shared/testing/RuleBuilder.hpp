#pragma once

// The one way tests build a rule: enabled, allowing, persistent, a fresh random id and the name
// given; each call changes one field. Selectors come in the rule's own order, subject then
// destination.
//
//     const Rule rule = RuleBuilder("git to github").subject({RuleSubject::processTag(ProcessTag::git)})
//                           .destination({RuleDestination::hostnameExact("github.com")})
//                           .action(RuleAction::drop);

#include <cstdint>
#include <optional>
#include <vector>

#include "core-models/Rule.hpp"
#include "core-models/RuleDestination.hpp"
#include "core-models/RuleSubject.hpp"
#include "foundation/Text.hpp"
#include "foundation/Uuid.hpp"

namespace corvagate {

class RuleBuilder {
public:
    explicit RuleBuilder(Text name = Text("Rule"));

    RuleBuilder& id(Uuid value);
    RuleBuilder& enabled(bool value);
    RuleBuilder& action(RuleAction value);
    RuleBuilder& subject(std::vector<RuleSubject> value);
    RuleBuilder& destination(std::vector<RuleDestination> value);
    RuleBuilder& scope(RuleScope value);
    RuleBuilder& origin(RuleOrigin value);
    RuleBuilder& priority(std::int64_t value);
    RuleBuilder& notes(std::optional<Text> value);

    const Rule& build() const { return rule_; }
    operator Rule() const { return rule_; }

private:
    Rule rule_;
};

// The common short form: a named rule with its selectors.
Rule makeRule(Text name, std::vector<RuleSubject> subject = {}, std::vector<RuleDestination> destination = {});

}  // namespace corvagate

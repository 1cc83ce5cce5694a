/*
 * Fills a single Rule held by value: the constructor sets the starting values, each setter
 * overwrites one field and returns the same builder for chaining. Calling a setter twice keeps the
 * last value, and a list setter replaces the whole list instead of adding to it. The finished rule
 * leaves through build() or the conversion to Rule.
 */
#include "testing/RuleBuilder.hpp"

#include <utility>

namespace corvagate {

// Fields not set here keep what a default-constructed Rule holds.
RuleBuilder::RuleBuilder(Text name) {
    rule_.id = Uuid::random();
    rule_.enabled = true;
    rule_.name = std::move(name);
}

RuleBuilder& RuleBuilder::id(Uuid value) {
    rule_.id = value;
    return *this;
}

RuleBuilder& RuleBuilder::enabled(bool value) {
    rule_.enabled = value;
    return *this;
}

RuleBuilder& RuleBuilder::action(RuleAction value) {
    rule_.action = value;
    return *this;
}

RuleBuilder& RuleBuilder::subject(std::vector<RuleSubject> value) {
    rule_.subject = std::move(value);
    return *this;
}

RuleBuilder& RuleBuilder::destination(std::vector<RuleDestination> value) {
    rule_.destination = std::move(value);
    return *this;
}

RuleBuilder& RuleBuilder::scope(RuleScope value) {
    rule_.scope = value;
    return *this;
}

RuleBuilder& RuleBuilder::origin(RuleOrigin value) {
    rule_.origin = value;
    return *this;
}

RuleBuilder& RuleBuilder::priority(std::int64_t value) {
    rule_.priority = value;
    return *this;
}

RuleBuilder& RuleBuilder::notes(std::optional<Text> value) {
    rule_.notes = std::move(value);
    return *this;
}

// The return converts the temporary builder, which copies the rule out before the builder goes.
Rule makeRule(Text name, std::vector<RuleSubject> subject, std::vector<RuleDestination> destination) {
    return RuleBuilder(std::move(name)).subject(std::move(subject)).destination(std::move(destination));
}

}  // namespace corvagate

/*
 * Describes a filter rule as plain data: what it applies to, what it does, how long it lives and
 * where it came from. Three enums supply the choices, each with a table that gives its enumerators
 * a text form. Equality and fields() cover all members, and Rule.cpp names the same members again
 * for JSON and hashing, so a new member has to be added there as well as in fields().
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>
#include <vector>

#include "core-models/FlowIdentity.hpp"
#include "core-models/PortRange.hpp"
#include "core-models/ProcessTag.hpp"
#include "core-models/RuleDestination.hpp"
#include "core-models/RuleSubject.hpp"
#include "core-models/UnknownTrafficMode.hpp"
#include "foundation/Fields.hpp"
#include "foundation/Json.hpp"
#include "foundation/RawValueEnum.hpp"
#include "foundation/Text.hpp"
#include "foundation/Uuid.hpp"

namespace corvagate {

enum class RuleAction {
    allow,
    drop,
    ask,
};

template <>
struct RawValueCases<RuleAction> {
    // The array takes its length from its entries, so an enumerator without an entry still
    // compiles. This also holds for the tables of RuleScope and RuleOrigin below.
    static constexpr std::array cases{
        RawValueCase<RuleAction>{RuleAction::allow, "allow"},
        RawValueCase<RuleAction>{RuleAction::drop, "drop"},
        RawValueCase<RuleAction>{RuleAction::ask, "ask"},
    };
};

// How long a rule lives: answered for the session, once, or permanently.
enum class RuleScope {
    session,
    temporary,
    persistent,
};

template <>
struct RawValueCases<RuleScope> {
    static constexpr std::array cases{
        RawValueCase<RuleScope>{RuleScope::session, "session"},
        RawValueCase<RuleScope>{RuleScope::temporary, "temporary"},
        RawValueCase<RuleScope>{RuleScope::persistent, "persistent"},
    };
};

// Who made a rule.
enum class RuleOrigin {
    manual,
    promptResolved,
    permissiveLearned,
    bootstrap,
};

template <>
struct RawValueCases<RuleOrigin> {
    static constexpr std::array cases{
        RawValueCase<RuleOrigin>{RuleOrigin::manual, "manual"},
        RawValueCase<RuleOrigin>{RuleOrigin::promptResolved, "promptResolved"},
        RawValueCase<RuleOrigin>{RuleOrigin::permissiveLearned, "permissiveLearned"},
        RawValueCase<RuleOrigin>{RuleOrigin::bootstrap, "bootstrap"},
    };
};

// One filter rule. Carries data only: nothing here validates it.
struct Rule {
    Uuid id{};
    // A default-constructed rule starts disabled, although its action starts as allow.
    bool enabled = false;
    Text name{};
    RuleAction action = RuleAction::allow;
    std::vector<RuleSubject> subject{};          // all must match
    std::vector<RuleDestination> destination{};  // all must match
    RuleScope scope = RuleScope::persistent;
    RuleOrigin origin = RuleOrigin::manual;
    // Signed, so a rule can rank below the default: 10 comes before 0, and 0 before -5.
    std::int64_t priority = 0;  // higher first
    std::optional<Text> notes{};

    // Compares every member, not just the id: two states of one rule that differ only in their
    // notes are unequal, and so are rules with the same selectors in another order.
    friend bool operator==(const Rule&, const Rule&) = default;

    // "origin" is always written; missing or null it reads as manual (rules written before it existed).
    static constexpr auto fields() {
        // The manual fallback for origin is repeated in JsonCoder<Rule>::decode, so the two have
        // to be changed together.
        return std::tuple{
            field("id", &Rule::id),
            field("enabled", &Rule::enabled),
            field("name", &Rule::name),
            field("action", &Rule::action),
            field("subject", &Rule::subject),
            field("destination", &Rule::destination),
            field("scope", &Rule::scope),
            defaultedField("origin", &Rule::origin, RuleOrigin::manual),
            field("priority", &Rule::priority),
            field("notes", &Rule::notes),
        };
    }
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::Rule> : corvagate::FieldHash<corvagate::Rule> {};

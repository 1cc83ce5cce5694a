/*
 * Turns the flat authoring document into a Rule in one forward pass: names become enum values,
 * each selector becomes a typed subject or destination, and absent fields get their defaults. The
 * JSON overloads funnel into the document overload, which calls parseSubject or parseDestination
 * once per selector. The first mapping problem leaves as an exception, so a caller gets a whole
 * rule or none. A value of the wrong form but a known kind still goes through, for example port 0.
 */
#include "rules/rule-dsl/RuleParser.hpp"

#include <optional>

namespace corvagate {
namespace {

std::string_view kindName(RuleParsingError::Kind kind) {
    using Kind = RuleParsingError::Kind;
    switch (kind) {
        case Kind::invalidAction:
            return "invalidAction";
        case Kind::invalidScope:
            return "invalidScope";
        case Kind::invalidSubjectType:
            return "invalidSubjectType";
        case Kind::invalidDestinationType:
            return "invalidDestinationType";
        case Kind::invalidProcessTag:
            return "invalidProcessTag";
        case Kind::missingValue:
            return "missingValue";
        case Kind::invalidPort:
            return "invalidPort";
    }
    // Reached only for a value outside the enumerators. The switch has no default, so compilers
    // that check enum switches can point out a newly added kind.
    return "unknown";
}

// Uses the type text as written in the selector: a pathGlob without a value gives
// "pathGlob.value".
Text fieldPath(const Text& type, std::string_view field) {
    std::string path = type.str();
    path += '.';
    path += field;
    return Text(std::move(path));
}

RuleSubject parseSubject(const RuleSelectorDocument& selector) {
    using Kind = RuleSubject::Kind;
    const auto kind = fromRawValue<Kind>(selector.type.view());
    if (!kind) throw RuleParsingError::invalidSubjectType(selector.type);
    // This kind has to be settled before the value check below, because it reads boolValue and
    // normally has no value; checked later, {"type": "ttyPresent", "boolValue": true} would fail
    // as a missing value.
    if (*kind == Kind::ttyPresent) {
        if (!selector.boolValue) throw RuleParsingError::missingValue(Text("ttyPresent.boolValue"));
        return RuleSubject::ttyPresent(*selector.boolValue);
    }
    if (!selector.value) throw RuleParsingError::missingValue(fieldPath(selector.type, "value"));
    if (*kind == Kind::processTag || *kind == Kind::ancestorProcessTag) {
        const auto tag = fromRawValue<ProcessTag>(selector.value->view());
        if (!tag) throw RuleParsingError::invalidProcessTag(*selector.value);
        return RuleSubject::make(*kind, *tag).value();
    }
    // Only the presence of the value was checked, so an empty text gets this far and is kept as it
    // is.
    return RuleSubject::make(*kind, *selector.value).value();
}

RuleDestination parseDestination(const RuleSelectorDocument& selector) {
    using Kind = RuleDestination::Kind;
    const auto kind = fromRawValue<Kind>(selector.type.view());
    if (!kind) throw RuleParsingError::invalidDestinationType(selector.type);
    // Kinds with a typed payload return from inside the switch; the four text kinds break out and
    // share the code after it.
    switch (*kind) {
        case Kind::portExact:
            if (!selector.port) throw RuleParsingError::invalidPort(Text("portExact.port"));
            return RuleDestination::portExact(*selector.port);
        case Kind::portRange:
            // Both bounds are needed, and one payload covers either being absent. Their order is
            // not compared, so 90 to 80 is built as given.
            if (!selector.lowerPort || !selector.upperPort) {
                throw RuleParsingError::invalidPort(Text("portRange.lowerPort/upperPort"));
            }
            return RuleDestination::portRange(*selector.lowerPort, *selector.upperPort);
        case Kind::transportProtocol: {
            if (!selector.value) throw RuleParsingError::missingValue(fieldPath(selector.type, "value"));
            const auto protocol = fromRawValue<TransportProtocol>(selector.value->view());
            if (!protocol) throw RuleParsingError::invalidDestinationType(selector.type);
            return RuleDestination::transportProtocol(*protocol);
        }
        case Kind::direction: {
            if (!selector.value) throw RuleParsingError::missingValue(fieldPath(selector.type, "value"));
            const auto direction = fromRawValue<FlowDirection>(selector.value->view());
            if (!direction) throw RuleParsingError::invalidDestinationType(selector.type);
            return RuleDestination::direction(*direction);
        }
        case Kind::hostnameExact:
        case Kind::hostnameSuffix:
        case Kind::hostnameGlob:
        case Kind::ipCIDR:
            break;
    }
    if (!selector.value) throw RuleParsingError::missingValue(fieldPath(selector.type, "value"));
    return RuleDestination::make(*kind, *selector.value).value();
}

}  // namespace

RuleParsingError::RuleParsingError(Kind kind, Text payload) : kind_(kind), payload_(std::move(payload)) {
    // Built from the members because the payload parameter has already been moved from. Storing
    // the text lets what() return a pointer that lives as long as the error.
    description_ = std::string(kindName(kind_)) + "(\"" + payload_.str() + "\")";
}

namespace RuleParser {

Rule parse(const RuleDocument& document) {
    const auto action = fromRawValue<RuleAction>(document.action.view());
    if (!action) throw RuleParsingError::invalidAction(document.action);

    RuleScope scope = RuleScope::persistent;
    // Only an absent scope takes the default; a present but empty text is looked up like any other
    // and rejected.
    if (document.scope) {
        const auto parsed = fromRawValue<RuleScope>(document.scope->view());
        if (!parsed) throw RuleParsingError::invalidScope(*document.scope);
        scope = *parsed;
    }

    std::vector<RuleSubject> subject;
    subject.reserve(document.subject.size());
    for (const auto& selector : document.subject) subject.push_back(parseSubject(selector));

    std::vector<RuleDestination> destination;
    destination.reserve(document.destination.size());
    for (const auto& selector : document.destination) destination.push_back(parseDestination(selector));

    Rule rule;
    // A document without an id gets a fresh one on each call, so parsing it twice gives two
    // unequal rules.
    rule.id = document.id ? *document.id : Uuid::random();
    rule.enabled = document.enabled.value_or(true);
    rule.name = document.name;
    rule.action = *action;
    rule.subject = std::move(subject);
    rule.destination = std::move(destination);
    rule.scope = scope;
    rule.origin = RuleOrigin::manual;
    rule.priority = document.priority.value_or(0);
    rule.notes = document.notes;
    return rule;
}

Rule parse(std::string_view json) { return parse(decodeJson<RuleDocument>(json)); }

Rule parse(const Bytes& json) {
    // Views the bytes in place, with their length given explicitly since they need no terminator;
    // the view is used only during this call.
    return parse(std::string_view(reinterpret_cast<const char*>(json.data()), json.size()));
}

}  // namespace RuleParser

}  // namespace corvagate

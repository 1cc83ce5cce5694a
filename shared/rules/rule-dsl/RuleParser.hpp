#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "core-models/Rule.hpp"
#include "foundation/Base64.hpp"
#include "foundation/Text.hpp"
#include "rules/rule-dsl/RuleDocument.hpp"

namespace corvagate {

// Why a rule document could not become a rule. Each case carries only the offending text (or the
// field path "portExact.port" / "portRange.lowerPort/upperPort" / "<type>.value" /
// "ttyPresent.boolValue"); there is no message sentence. Errors compare by case and payload.
class RuleParsingError : public std::exception {
public:
    enum class Kind {
        invalidAction,           // the action text
        invalidScope,            // the scope text
        invalidSubjectType,      // the selector's type text
        invalidDestinationType,  // the selector's type text (also for a bad protocol or direction value)
        invalidProcessTag,       // the tag text
        missingValue,            // "<type>.value", or "ttyPresent.boolValue"
        invalidPort,             // "portExact.port" or "portRange.lowerPort/upperPort"
    };

    RuleParsingError(Kind kind, Text payload);

    static RuleParsingError invalidAction(Text action) { return {Kind::invalidAction, std::move(action)}; }
    static RuleParsingError invalidScope(Text scope) { return {Kind::invalidScope, std::move(scope)}; }
    static RuleParsingError invalidSubjectType(Text type) { return {Kind::invalidSubjectType, std::move(type)}; }
    static RuleParsingError invalidDestinationType(Text type) {
        return {Kind::invalidDestinationType, std::move(type)};
    }
    static RuleParsingError invalidProcessTag(Text tag) { return {Kind::invalidProcessTag, std::move(tag)}; }
    static RuleParsingError missingValue(Text field) { return {Kind::missingValue, std::move(field)}; }
    static RuleParsingError invalidPort(Text field) { return {Kind::invalidPort, std::move(field)}; }

    Kind kind() const noexcept { return kind_; }
    const Text& payload() const noexcept { return payload_; }

    // The case and its payload for logs, e.g. invalidAction("Allow"); not a user-facing sentence.
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const RuleParsingError& a, const RuleParsingError& b) {
        return a.kind_ == b.kind_ && a.payload_ == b.payload_;
    }

private:
    Kind kind_;
    Text payload_;
    std::string description_;
};

namespace RuleParser {

// Maps a document to a rule (origin manual) and fills the defaults of absent fields. Stops at the
// first problem, in this order: action, scope, subject selectors, destination selectors. Does not
// validate: the result may still carry validator issues. Throws RuleParsingError.
Rule parse(const RuleDocument& document);

// Decodes the JSON bytes of one document, then parses it. A decoding failure is thrown as the
// JsonReadError the reader produced; a mapping failure as RuleParsingError.
Rule parse(const Bytes& json);
Rule parse(std::string_view json);

}  // namespace RuleParser

}  // namespace corvagate

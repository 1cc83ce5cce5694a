/*
 * Pairs each error code with a sentence for the user, or keeps the sentence the caller wrote. The
 * exception owns the text, so the pointer from what() lasts only as long as the exception object.
 */
#include "CorvaGate/viewmodel/RuleEditorError.hpp"

#include <utility>

#include "CorvaGate/viewmodel/EditableRuleDraft.hpp"

namespace corvagate {

namespace {

std::string describe(RuleEditorError::Code code) {
    switch (code) {
        case RuleEditorError::missingName:
            return "Every saved rule needs a name.";
        case RuleEditorError::missingExactHost:
            return "Exact-host rules need a host name.";
        case RuleEditorError::missingDomainSuffix:
            return "Domain rules need a domain suffix such as " + std::string(ruleEditorExampleDomain) + ".";
        case RuleEditorError::missingHostGlob:
            return "Host-glob rules need a host pattern.";
        case RuleEditorError::invalidPort:
            return "Ports must be blank or a number between 1 and 65535.";
        case RuleEditorError::invalidPriority:
            return "Priorities must be blank or a whole number such as 1000.";
        case RuleEditorError::exactHostIsNotAHost:
            return "Exact-host rules need one host name or address, not a network such as 10.0.0.0/8.";
        case RuleEditorError::hostNeverMatches:
            return "This host can never match a connection.";
    }
    // Reached only by a value outside the enumerators, which then gets an empty description. A new
    // code needs its own case above.
    return {};
}

}  // namespace

RuleEditorError::RuleEditorError(Code code) : code_(code), description_(describe(code)) {}

// For texts that depend on the input: ruleHostName() uses it to quote the typed host and say what
// is wrong with it.
RuleEditorError::RuleEditorError(Code code, std::string description)
    : code_(code), description_(std::move(description)) {}

}  // namespace corvagate

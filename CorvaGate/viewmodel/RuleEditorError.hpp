#pragma once

#include <exception>
#include <string>
#include <string_view>

namespace corvagate {

// Why a rule draft cannot become a rule: the rule editor's error domain with its code (1 to 8) and a
// user-readable description.
class RuleEditorError : public std::exception {
public:
    static constexpr std::string_view domain = "CorvaGate.RuleEditor";

    enum Code : int {
        missingName = 1,
        missingExactHost = 2,
        missingDomainSuffix = 3,
        missingHostGlob = 4,
        invalidPort = 5,
        // A priority saved as another number than the one the field shows would order the rule
        // where nobody put it.
        invalidPriority = 6,
        // A host name never holds a "/": such an exact host would match no flow.
        exactHostIsNotAHost = 7,
        // A host no flow's host can ever equal (a web address, a name with a space or an empty
        // part); the description says what is wrong with it.
        hostNeverMatches = 8,
    };

    explicit RuleEditorError(Code code);
    RuleEditorError(Code code, std::string description);

    Code code() const noexcept { return code_; }
    const char* what() const noexcept override { return description_.c_str(); }

private:
    Code code_;
    std::string description_;
};

}  // namespace corvagate

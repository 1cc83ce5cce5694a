#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>

#include "foundation/Text.hpp"

namespace corvagate {

// The one error of every prompt exchange. `what()` is the user-visible text: the carried text for
// the two failure cases, a fixed sentence for the others.
class CorvaGatePromptAgentClientError : public std::exception {
public:
    enum class Kind {
        remoteFailure,     // the agent answered with an error message
        transportFailure,  // a local file, socket, connection or deadline failure
        missingEndpoint,
        invalidEndpointData,
        invalidRequestEncoding,
        invalidResponseDecoding,
        missingResponse,
    };

    static CorvaGatePromptAgentClientError remoteFailure(Text message);
    static CorvaGatePromptAgentClientError transportFailure(Text message);
    static CorvaGatePromptAgentClientError missingEndpoint();
    static CorvaGatePromptAgentClientError invalidEndpointData();
    static CorvaGatePromptAgentClientError invalidRequestEncoding();
    static CorvaGatePromptAgentClientError invalidResponseDecoding();
    static CorvaGatePromptAgentClientError missingResponse();

    Kind kind() const noexcept { return kind_; }
    // The carried text of remoteFailure and transportFailure; empty for the other cases.
    const Text& message() const noexcept { return message_; }
    const std::string& errorDescription() const noexcept { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    // Same case and, for the two text cases, canonically equal texts.
    friend bool operator==(const CorvaGatePromptAgentClientError& a, const CorvaGatePromptAgentClientError& b) {
        return a.kind_ == b.kind_ && a.message_ == b.message_;
    }

private:
    CorvaGatePromptAgentClientError(Kind kind, Text message);

    Kind kind_;
    Text message_;
    std::string description_;
};

}  // namespace corvagate

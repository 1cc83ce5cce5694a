/*
 * Builds the prompt client's errors and settles their user-visible text once, at construction.
 * Each factory hands its kind, and for the two text-carrying kinds the caller's message, to the
 * private constructor, which stores the sentence that describe picks. what() later returns a
 * pointer into that stored string, so it is valid only while the error object lives.
 */
#include "ipc-contracts/CorvaGatePromptAgentClientError.hpp"

#include <utility>

namespace corvagate {
namespace {

std::string describe(CorvaGatePromptAgentClientError::Kind kind, const Text& message) {
    using Kind = CorvaGatePromptAgentClientError::Kind;
    // With no default label, a compiler that checks enum switches can warn when a new Kind has no
    // sentence here.
    switch (kind) {
        case Kind::remoteFailure:
        case Kind::transportFailure:
            return message.str();
        case Kind::missingEndpoint:
            return "No CorvaGate prompt endpoint is currently published.";
        case Kind::invalidEndpointData:
            return "The published CorvaGate prompt endpoint is invalid.";
        case Kind::invalidRequestEncoding:
            return "Failed to encode the CorvaGate prompt request.";
        case Kind::invalidResponseDecoding:
            return "Failed to decode the CorvaGate prompt response.";
        case Kind::missingResponse:
            return "The CorvaGate prompt agent did not return a response.";
    }
    return {};
}

}  // namespace

// kind_ and message_ must stay declared before description_: members initialise in declaration
// order, and the message parameter is already moved from when describe reads message_.
CorvaGatePromptAgentClientError::CorvaGatePromptAgentClientError(Kind kind, Text message)
    : kind_(kind), message_(std::move(message)), description_(describe(kind_, message_)) {}

CorvaGatePromptAgentClientError CorvaGatePromptAgentClientError::remoteFailure(Text message) {
    return {Kind::remoteFailure, std::move(message)};
}

CorvaGatePromptAgentClientError CorvaGatePromptAgentClientError::transportFailure(Text message) {
    return {Kind::transportFailure, std::move(message)};
}

CorvaGatePromptAgentClientError CorvaGatePromptAgentClientError::missingEndpoint() {
    // The message stays empty so that two errors of this kind compare equal, since operator==
    // compares messages too.
    return {Kind::missingEndpoint, {}};
}

CorvaGatePromptAgentClientError CorvaGatePromptAgentClientError::invalidEndpointData() {
    return {Kind::invalidEndpointData, {}};
}

CorvaGatePromptAgentClientError CorvaGatePromptAgentClientError::invalidRequestEncoding() {
    return {Kind::invalidRequestEncoding, {}};
}

CorvaGatePromptAgentClientError CorvaGatePromptAgentClientError::invalidResponseDecoding() {
    return {Kind::invalidResponseDecoding, {}};
}

CorvaGatePromptAgentClientError CorvaGatePromptAgentClientError::missingResponse() {
    return {Kind::missingResponse, {}};
}

}  // namespace corvagate

#pragma once

// What a named prompt service offers, as its remote object. Unlike the file bridge and loopback
// TCP, the payloads are bare records: the request bytes are the JSON of a FlowPromptRequest, the
// reply bytes the JSON of a FlowPromptResponse, and a reply text is the agent's error message. No
// program of CorvaGate offers this service; the client speaks it when a manifest names one.

#include <functional>
#include <optional>
#include <string>

#include "foundation/Base64.hpp"
#include "platform/network/NamedServiceConnection.hpp"

namespace corvagate {

class CorvaGatePromptAgentXPCProtocol : public platform::RemoteObject {
public:
    using PingReply = std::function<void(std::string)>;
    using SubmitReply = std::function<void(std::optional<Bytes> responseData, std::optional<std::string> errorMessage)>;

    virtual void pingWithReply(PingReply reply) = 0;
    virtual void submitPromptRequestData(Bytes requestData, SubmitReply reply) = 0;
};

}  // namespace corvagate

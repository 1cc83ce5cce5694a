#pragma once

// Small builders for prompt requests, shared by this module's tests.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core-models/FlowContext.hpp"
#include "core-models/ProcessNode.hpp"
#include "core-models/Rule.hpp"
#include "foundation/Uuid.hpp"
#include "ipc-contracts/FlowPromptRequest.hpp"

namespace corvagate::testing {

inline ProcessNode makeNode(std::string executablePath, std::optional<std::string> signingID = std::nullopt,
                            std::set<ProcessTag> tags = {}, std::optional<std::string> bundleID = std::nullopt) {
    ProcessNode node;
    node.identity.executablePath = Text(std::move(executablePath));
    if (signingID) node.identity.signingID = Text(*signingID);
    if (bundleID) node.identity.bundleID = Text(*bundleID);
    node.tags = std::move(tags);
    return node;
}

inline ProcessNode makeAncestor(std::set<ProcessTag> tags = {}, std::optional<std::string> bundleID = std::nullopt,
                                std::optional<std::string> signingID = std::nullopt) {
    return makeNode("/Applications/Parent", std::move(signingID), std::move(tags), std::move(bundleID));
}

// A prompt with a fixed id; set the parts a test is about on the returned value.
inline FlowPromptRequest makeRequest() {
    FlowPromptRequest request;
    request.id = *Uuid::parse("6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB");
    return request;
}

// A request from /usr/bin/curl to `host` on TCP `port`, the host given as the matched host name.
inline FlowPromptRequest makeCurlRequest(std::optional<std::string> host = "api.vendor.test",
                                         std::optional<std::uint16_t> port = 443,
                                         std::optional<std::string> signingID = "com.example.curl") {
    FlowPromptRequest request = makeRequest();
    request.context.matchedProcessNode = makeNode("/usr/bin/curl", std::move(signingID));
    if (host) request.context.matchedHostname = Text(*host);
    request.context.flow.port = port;
    request.context.flow.transportProtocol = TransportProtocol::tcp;
    return request;
}

inline NetworkEndpoint endpoint(std::string host, std::uint16_t port) {
    return NetworkEndpoint{Text(std::move(host)), port};
}

}  // namespace corvagate::testing

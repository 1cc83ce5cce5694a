#pragma once

// A prompt agent for tests, on the file bridge, on a loopback listener, or both. The file bridge is
// a session directory below a container with its manifest published there, as the agent leaves
// them; the listener is on 127.0.0.1 at an ephemeral port (never the agent's own). Each transport
// runs on a thread of its own, or, for a test on a manual queue, the file bridge is answered when
// the test says so. What the agent sends back for each request is scripted.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ipc-contracts/FlowPromptRequest.hpp"
#include "ipc-contracts/FlowPromptResponse.hpp"
#include "testing/GenerousWait.hpp"

namespace corvagate {

class FakePromptAgent {
public:
    // The body sent for one request (a response envelope's JSON, or any text), or nothing to stay
    // silent. Called once per request, on the transport's thread.
    using Script = std::function<std::optional<std::string>(const FlowPromptRequest&)>;

    // The envelope of an answer to `request`: `response` with the request's prompt id.
    static std::string answerBody(const FlowPromptRequest& request, FlowPromptResponse response);
    static std::string errorBody(const FlowPromptRequest& request, const std::string& message);
    // An envelope with neither an answer nor an error.
    static std::string emptyBody(const FlowPromptRequest& request);
    // Every request answered with `response` (its prompt id set to the request's).
    static Script answering(FlowPromptResponse response);
    static Script silent();

    explicit FakePromptAgent(Script script);
    ~FakePromptAgent();
    FakePromptAgent(const FakePromptAgent&) = delete;
    FakePromptAgent& operator=(const FakePromptAgent&) = delete;

    void setScript(Script script);

    // Creates "<container>/CorvaGatePromptBridge/<session>/Requests" and ".../Responses" (owner
    // only) and publishes "<container>/CorvaGatePromptAgent.endpoint" naming them. With
    // `pollOnThread` a thread answers new requests every few milliseconds; without, only
    // answerPendingRequestFiles() does.
    void serveFileBridge(const std::filesystem::path& container, bool pollOnThread = true);
    // Removes the manifest: the agent is no longer published.
    void unpublish();
    // Answers the request files not seen before, on the calling thread.
    void answerPendingRequestFiles();
    std::filesystem::path requestsDirectory() const { return requests_; }
    std::filesystem::path responsesDirectory() const { return responses_; }

    // Listens on 127.0.0.1 at an ephemeral port and returns it. A silent connection stays open
    // until the client closes it or the agent goes.
    std::uint16_t serveLoopback();

    // Every request received so far, on either transport, in arrival order.
    std::vector<FlowPromptRequest> requests() const;
    bool waitForRequests(std::size_t count, std::chrono::milliseconds limit = platform::generousWait) const;

private:
    void received(const FlowPromptRequest& request);
    std::optional<std::string> reply(const FlowPromptRequest& request);
    void serveConnections();

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Script script_;
    std::vector<FlowPromptRequest> requests_received_;
    bool stopping_ = false;

    std::filesystem::path manifest_;
    std::filesystem::path requests_;
    std::filesystem::path responses_;
    std::set<std::string> seenRequestFiles_;
    std::mutex bridgeMutex_;  // one pass over the request files at a time
    std::thread bridgeThread_;

    int listener_ = -1;
    std::vector<int> openConnections_;
    std::thread loopbackThread_;
};

}  // namespace corvagate

/*
 * Imitates an event client service in memory: newClient() stores a handler, deliver() runs it on
 * the calling thread and deleteClient() takes it away. The fake and its clients share one State,
 * so a client may outlive the fake. One mutex guards the counters, scripted results and live
 * client, while deliveryMutex spans a whole handler run. Code that holds both takes deliveryMutex
 * first.
 */
#include "testing/FakeEndpointSecurity.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace corvagate::platform {

struct FakeEndpointSecurity::State {
    struct Live {
        std::uint64_t id = 0;
        EndpointSecurityHandler handler;
    };

    mutable std::mutex mutex;
    EndpointSecurityNewClientResult newClientResult = EndpointSecurityNewClientResult::success;
    bool returnsClient = true;
    EndpointSecurityReturn subscribeResult = EndpointSecurityReturn::success;
    std::size_t newClientCalls = 0;
    std::vector<std::vector<EndpointSecurityEventType>> subscribeCalls;
    std::size_t unsubscribeAllCalls = 0;
    std::size_t deleteClientCalls = 0;
    std::uint64_t nextClientID = 1;
    std::optional<Live> live;  // the newest client that is not deleted

    // Held while a handler runs, so that deleteClient() from elsewhere waits for it.
    std::mutex deliveryMutex;
    // The thread now inside a handler; the default id matches no running thread. It is atomic
    // because deleteClient() reads it without holding a lock.
    std::atomic<std::thread::id> deliveringThread{};
};

class FakeEndpointSecurity::Client final : public EndpointSecurityClient {
public:
    Client(std::shared_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    ~Client() override {
        // Skipped after a successful explicit delete, so that client is not counted twice in
        // deleteClientCalls.
        if (!deleted_) deleteClient();
    }

    EndpointSecurityReturn subscribe(const std::vector<EndpointSecurityEventType>& eventTypes) override {
        std::lock_guard guard(state_->mutex);
        // Recorded before the deleted check, so a refused subscription appears in the list too.
        state_->subscribeCalls.push_back(eventTypes);
        if (deleted_) return EndpointSecurityReturn::error;
        return state_->subscribeResult;
    }

    EndpointSecurityReturn unsubscribeAll() override {
        std::lock_guard guard(state_->mutex);
        ++state_->unsubscribeAllCalls;
        return deleted_ ? EndpointSecurityReturn::error : EndpointSecurityReturn::success;
    }

    EndpointSecurityReturn deleteClient() override {
        {
            // Released before deliveryMutex is awaited: deliver() takes this mutex while holding
            // deliveryMutex, and the opposite order here could deadlock.
            std::lock_guard guard(state_->mutex);
            ++state_->deleteClientCalls;
            if (deleted_) return EndpointSecurityReturn::error;
        }
        // A handler that deletes its own client would wait for a lock its own thread holds. It
        // gets an error instead, and the client stays live.
        if (state_->deliveringThread.load() == std::this_thread::get_id()) return EndpointSecurityReturn::error;
        // Waits out a handler running on another thread, so no handler call is in progress once
        // the client is marked deleted.
        std::lock_guard delivery(state_->deliveryMutex);
        std::lock_guard guard(state_->mutex);
        deleted_ = true;
        // A newer client may have taken the live place. If client 1 is deleted while client 2 is
        // live, the ids differ and client 2 keeps receiving messages.
        if (state_->live && state_->live->id == id_) state_->live.reset();
        return EndpointSecurityReturn::success;
    }

private:
    std::shared_ptr<State> state_;
    std::uint64_t id_;
    bool deleted_ = false;  // guarded by state_->mutex
};

FakeEndpointSecurity::FakeEndpointSecurity() : state_(std::make_shared<State>()) {}

FakeEndpointSecurity::~FakeEndpointSecurity() = default;

void FakeEndpointSecurity::setNewClientResult(EndpointSecurityNewClientResult result, bool returnsClient) {
    std::lock_guard guard(state_->mutex);
    state_->newClientResult = result;
    state_->returnsClient = returnsClient;
}

void FakeEndpointSecurity::setSubscribeResult(EndpointSecurityReturn result) {
    std::lock_guard guard(state_->mutex);
    state_->subscribeResult = result;
}

EndpointSecurityNewClientOutcome FakeEndpointSecurity::newClient(EndpointSecurityHandler handler) {
    std::lock_guard guard(state_->mutex);
    ++state_->newClientCalls;
    EndpointSecurityNewClientOutcome outcome;
    outcome.result = state_->newClientResult;
    // With returnsClient false the outcome reports success but carries no client. On this path the
    // handler is not stored, and an earlier live client stays in place.
    if (state_->newClientResult != EndpointSecurityNewClientResult::success || !state_->returnsClient) return outcome;
    const std::uint64_t id = state_->nextClientID++;
    // Replaces the previous live client, which gets no more messages although its object still
    // exists.
    state_->live = State::Live{id, std::move(handler)};
    outcome.client = std::make_unique<Client>(state_, id);
    return outcome;
}

bool FakeEndpointSecurity::deliver(const EndpointSecurityMessage& message) {
    // Lets one delivery run at a time. A handler must not call deliver() on the same fake, since
    // this mutex is not recursive.
    std::lock_guard delivery(state_->deliveryMutex);
    EndpointSecurityHandler handler;
    {
        std::lock_guard guard(state_->mutex);
        if (!state_->live) return false;
        // Copied so that the handler runs without the state mutex and can call subscribe() or the
        // counters itself.
        handler = state_->live->handler;
    }
    state_->deliveringThread = std::this_thread::get_id();
    // Clears the thread mark even when the handler throws; a stale mark would make later deletes
    // from this thread fail. Being declared after the delivery lock, it is destroyed while that
    // lock is still held.
    struct Reset {
        State& state;
        ~Reset() { state.deliveringThread = std::thread::id{}; }
    } reset{*state_};
    if (handler) handler(message);
    // True means that a client was live, even if its handler was empty and nothing ran.
    return true;
}

std::size_t FakeEndpointSecurity::newClientCallCount() const {
    std::lock_guard guard(state_->mutex);
    return state_->newClientCalls;
}

std::vector<std::vector<EndpointSecurityEventType>> FakeEndpointSecurity::subscribeCalls() const {
    std::lock_guard guard(state_->mutex);
    return state_->subscribeCalls;
}

std::size_t FakeEndpointSecurity::unsubscribeAllCallCount() const {
    std::lock_guard guard(state_->mutex);
    return state_->unsubscribeAllCalls;
}

std::size_t FakeEndpointSecurity::deleteClientCallCount() const {
    std::lock_guard guard(state_->mutex);
    return state_->deleteClientCalls;
}

bool FakeEndpointSecurity::hasLiveClient() const {
    std::lock_guard guard(state_->mutex);
    return state_->live.has_value();
}

}  // namespace corvagate::platform

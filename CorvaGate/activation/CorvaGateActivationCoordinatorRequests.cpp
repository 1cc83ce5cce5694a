/*
 * Sends property and activation requests to the system extension service and turns the answers
 * into published component statuses. A submission stores its request ID in maps, and the service's
 * callbacks, each queued on the main executor, look that ID up again. A refresh starts two reads,
 * the filter preferences and the chain of property requests, and the one that ends last publishes
 * the full result. An activation marks its components in flight, and its end or failure clears the
 * mark and queues a new refresh. The maps, the mark and the snapshot have no lock: the methods
 * that change them must run on the main executor.
 */
#include <algorithm>
#include <utility>

#include "CorvaGate/activation/CorvaGateActivationCoordinator.hpp"
#include "foundation/LinuxCounterparts.hpp"

namespace corvagate {

// Receives the service's calls and runs each body as a task of its own on the main executor, in
// the order the calls came; the replacement question alone is answered at once.
class CorvaGateActivationCoordinator::RequestDelegate final : public platform::SystemExtensionRequestDelegate {
public:
    explicit RequestDelegate(CorvaGateActivationCoordinator& coordinator) : coordinator_(coordinator) {}

    // Always the embedded build, whatever is active.
    platform::SystemExtensionReplacementAction actionForReplacingExtension(
        platform::SystemExtensionRequestID, const platform::SystemExtensionProperties&,
        const platform::SystemExtensionProperties&) override {
        return platform::SystemExtensionReplacementAction::replace;
    }
    void requestNeedsUserApproval(platform::SystemExtensionRequestID request) override {
        schedule([request](CorvaGateActivationCoordinator& c) { c.requestNeedsUserApproval(request); });
    }
    void requestFoundProperties(platform::SystemExtensionRequestID request,
                                const std::vector<platform::SystemExtensionProperties>& properties) override {
        // The list is copied into the task, since the caller's reference need not outlive this
        // call.
        schedule([request, properties](CorvaGateActivationCoordinator& c) {
            c.requestFoundProperties(request, properties);
        });
    }
    void requestDidFinish(platform::SystemExtensionRequestID request,
                          platform::SystemExtensionRequestResult result) override {
        schedule([request, result](CorvaGateActivationCoordinator& c) { c.requestDidFinish(request, result); });
    }
    void requestDidFail(platform::SystemExtensionRequestID request,
                        const platform::SystemExtensionError& error) override {
        schedule([request, error](CorvaGateActivationCoordinator& c) { c.requestDidFail(request, error); });
    }

private:
    void schedule(std::function<void(CorvaGateActivationCoordinator&)> body) {
        // The task captures the coordinator itself and not this delegate, so it does not depend on
        // the delegate still existing when it runs.
        CorvaGateActivationCoordinator& coordinator = coordinator_;
        coordinator.mainExecutor_.async(
            [&coordinator, alive = std::weak_ptr<int>(coordinator.lifetime_), body = std::move(body)] {
                // The test is made when the task runs, not when it is queued: a coordinator
                // destroyed in between leaves an expired pointer, and the body is dropped before
                // it could use the dangling reference.
                if (!alive.expired()) body(coordinator);
            });
    }

    CorvaGateActivationCoordinator& coordinator_;
};

// What the two reads of one refresh share. Both callbacks hold it by shared pointer, so it lives
// until the slower one is done.
struct CorvaGateActivationCoordinator::RefreshRun {
    // Grows with each refresh begun, so two runs can be compared by age whatever order they end
    // in.
    std::uint64_t number = 0;
    std::optional<EntitlementSnapshot> hostEntitlements;
    // What the preferences said, once they have answered (or their deadline passed).
    std::optional<FilterConfigurationState> filterState;
    // The property of each managed extension read so far, in order; none for one in flight.
    std::vector<std::optional<platform::SystemExtensionProperties>> properties;
    // Together with filterState this decides who finishes: each read sets its own half first and
    // then tests the other, so the second one to arrive calls finishRefresh.
    bool propertiesRead = false;
    std::function<void()> completion;
};

// The preferences and the units are read side by side: a helper or polkit that is slow to answer
// holds back only what depends on the preferences (whether the flow filter filters), and the units'
// states show as soon as systemd has answered.
void CorvaGateActivationCoordinator::refresh(std::function<void()> completion) {
    CG_DCHECK_ON(mainExecutor_);
    auto run = std::make_shared<RefreshRun>();
    run->number = ++refreshesStarted_;
    run->hostEntitlements = entitlements(mainBundleURL_);
    run->completion = std::move(completion);
    // An answer that comes before the properties are through is just stored, even if it comes
    // within this call: propertiesRead is still false then, and readPropertiesFrom finishes the
    // refresh.
    loadFilterConfigurationState([this, run](FilterConfigurationState filterState) {
        run->filterState = std::move(filterState);
        if (run->propertiesRead) finishRefresh(*run);
    });
    readPropertiesFrom(0, run);
}

// Reads one extension at a time and calls itself with the next index. Each step adds exactly one
// entry, so properties[i] belongs to managedExtensions_[i]. With two extensions and the first in
// flight, index 0 adds nullopt, index 1 submits a request and adds its answer, and index 2 equals
// the size and ends the chain.
void CorvaGateActivationCoordinator::readPropertiesFrom(std::size_t index, const std::shared_ptr<RefreshRun>& run) {
    CG_DCHECK_ON(mainExecutor_);
    if (index == managedExtensions_.size()) {
        run->propertiesRead = true;
        if (run->filterState) {
            finishRefresh(*run);
        } else {
            showUnitsRead(*run);
        }
        return;
    }
    const ManagedExtension& descriptor = managedExtensions_[index];
    // The in-flight test uses the set as it is when the refresh reaches this extension.
    if (activationRequestsInFlight_.contains(descriptor.component)) {
        // The empty entry keeps the later entries at their own index; skipping it would give the
        // next extension's property to this one.
        run->properties.push_back(std::nullopt);
        readPropertiesFrom(index + 1, run);
        return;
    }
    loadProperties(descriptor, boundToCoordinator(std::function<void(std::vector<platform::SystemExtensionProperties>)>(
                                   [this, index, run](std::vector<platform::SystemExtensionProperties> properties) {
                                       // The answer may be an empty list, as after a failed
                                       // request. An entry is added even so, and the chain goes
                                       // on.
                                       run->properties.push_back(preferredProperty(properties));
                                       readPropertiesFrom(index + 1, run);
                                   })));
}

// Needs one property entry for each managed extension, so it may be called only once the property
// chain has ended. The filter state may still be absent; buildStatus then reports the
// configuration as awaited.
std::vector<CorvaGateComponentStatus> CorvaGateActivationCoordinator::statusesOf(const RefreshRun& run) const {
    CG_DCHECK_ON(mainExecutor_);
    std::vector<CorvaGateComponentStatus> statuses;
    for (std::size_t index = 0; index < managedExtensions_.size(); ++index) {
        const ManagedExtension& descriptor = managedExtensions_[index];
        const auto bundleURL = embeddedBundleURL(descriptor);
        // Without a bundle there is nothing to read; buildStatus then answers that the extension
        // is not embedded before it looks at these entitlements.
        const auto extensionEntitlements = bundleURL ? entitlements(*bundleURL) : std::nullopt;
        statuses.push_back(buildStatus(descriptor, run.properties[index], run.hostEntitlements, extensionEntitlements,
                                       run.filterState, bundleURL));
    }
    return statuses;
}

// Publishes an interim result while the preferences are still unanswered. It leaves the completion
// and the last event alone, because finishRefresh follows for the same run when the answer comes.
void CorvaGateActivationCoordinator::showUnitsRead(const RefreshRun& run) {
    CG_DCHECK_ON(mainExecutor_);
    // A refresh begun later has shown what it found in full: that is newer.
    if (run.number < lastRefreshShownInFull_) return;
    snapshot_.components = statusesOf(run);
    publishCurrentSnapshot();
}

void CorvaGateActivationCoordinator::finishRefresh(RefreshRun& run) {
    CG_DCHECK_ON(mainExecutor_);
    // The mark never goes back: if refresh 5 ends before refresh 4, it stays at 5, and an interim
    // result of refresh 3 is still held back.
    lastRefreshShownInFull_ = std::max(lastRefreshShownInFull_, run.number);
    // An event from an earlier request outlives the refresh it caused, so its text stays visible;
    // the general text serves until there is one.
    updateSnapshot(statusesOf(run), lastEvent_ ? *lastEvent_ : std::string("Refreshed activation status."));
    // The completion is taken out of the run before it is called, so it runs once at most and may
    // itself start another refresh.
    if (const std::function<void()> completion = std::exchange(run.completion, nullptr)) completion();
}

// The completion is called from requestDidFinish or requestDidFail, whichever comes for this
// request.
void CorvaGateActivationCoordinator::loadProperties(
    const ManagedExtension& descriptor,
    std::function<void(std::vector<platform::SystemExtensionProperties>)> completion) {
    CG_DCHECK_ON(mainExecutor_);
    const auto request = systemExtensionService_.submitPropertiesRequest(descriptor.bundleIdentifier, requestDelegate_);
    // Recording the ID after submitting is early enough, because the delegate queues its callbacks
    // on the executor this method is running on: none of them can look for the ID before the
    // method has returned.
    pendingContexts_[request] = {descriptor.component, RequestKind::properties};
    pendingPropertyContinuations_[request] = std::move(completion);
}

void CorvaGateActivationCoordinator::activateExtensions(CorvaGateActivationScope scope) {
    CG_DCHECK_ON(mainExecutor_);
    const std::vector<ManagedExtension> entries = extensionsOf(scope);
    logger_.notice("Activating CorvaGate extensions for scope " + std::string(rawValue(scope)) + ".");
    for (const ManagedExtension& entry : entries) {
        // The mark stays until the request finishes or fails. Meanwhile a refresh asks for no
        // property of this component and shows it as in flight.
        activationRequestsInFlight_.insert(entry.component);
        submitActivationRequest(entry);
    }
    lastEvent_ = scope == CorvaGateActivationScope::flowFilterOnly
                     ? "Submitted the flow-filter system extension activation request."
                     : "Submitted system extension activation request.";
    // Puts the marks just set into the snapshot, so that what is published next shows the requests
    // without waiting for a refresh.
    showRequestsInFlight();
    publishCurrentSnapshot();
}

// Rebuilds the component list in the order of managedExtensions_, with new statuses for those in
// flight and the shown ones for the rest. A component that is neither in flight nor shown yet is
// left out: with an empty snapshot and just the flow filter in flight, the list has one entry.
void CorvaGateActivationCoordinator::showRequestsInFlight() {
    CG_DCHECK_ON(mainExecutor_);
    const auto hostEntitlements = entitlements(mainBundleURL_);
    std::vector<CorvaGateComponentStatus> statuses;
    for (const ManagedExtension& descriptor : managedExtensions_) {
        const auto shown = std::find_if(snapshot_.components.begin(), snapshot_.components.end(),
                                        [&](const auto& status) { return status.component == descriptor.component; });
        if (!activationRequestsInFlight_.contains(descriptor.component)) {
            // Moving out of the old list is fine here, since the whole list is replaced at the
            // end.
            if (shown != snapshot_.components.end()) statuses.push_back(std::move(*shown));
            continue;
        }
        // As a refresh builds it: no property is read for an extension in flight, and the filter's
        // configuration matters only for an enabled one.
        const auto bundleURL = embeddedBundleURL(descriptor);
        const auto extensionEntitlements = bundleURL ? entitlements(*bundleURL) : std::nullopt;
        statuses.push_back(
            buildStatus(descriptor, std::nullopt, hostEntitlements, extensionEntitlements, std::nullopt, bundleURL));
    }
    snapshot_.components = std::move(statuses);
}

std::vector<ManagedExtension> CorvaGateActivationCoordinator::extensionsOf(CorvaGateActivationScope scope) const {
    if (scope == CorvaGateActivationScope::flowFilterOnly) return {flowFilterDescriptor()};
    return managedExtensions_;
}

// Unlike a property request this one has no continuation; its outcome arrives as an event text and
// a refresh.
void CorvaGateActivationCoordinator::submitActivationRequest(const ManagedExtension& descriptor) {
    CG_DCHECK_ON(mainExecutor_);
    const auto request = systemExtensionService_.submitActivationRequest(descriptor.bundleIdentifier, requestDelegate_);
    pendingContexts_[request] = {descriptor.component, RequestKind::activate};
    logger_.notice("Submitted activation request for " + descriptor.bundleIdentifier);
}

void CorvaGateActivationCoordinator::requestNeedsUserApproval(platform::SystemExtensionRequestID request) {
    CG_DCHECK_ON(mainExecutor_);
    const auto pending = pendingContexts_.find(request);
    // A request that has already finished or failed is no longer in the map, so a late call
    // changes nothing.
    if (pending == pendingContexts_.end()) return;
    // For an activation the mark is already set and this changes nothing. The request stays
    // pending, since its end or failure is still to come.
    activationRequestsInFlight_.insert(pending->second.component);
    lastEvent_ = withLinuxCounterparts(std::string(title(pending->second.component)) +
                                       " is waiting for user approval in System Settings.");
    showRequestsInFlight();
    publishCurrentSnapshot();
}

void CorvaGateActivationCoordinator::requestFoundProperties(
    platform::SystemExtensionRequestID request, std::vector<platform::SystemExtensionProperties> properties) {
    CG_DCHECK_ON(mainExecutor_);
    // Held back until requestDidFinish or requestDidFail hands it to the continuation; a second
    // list for the same request replaces the first.
    pendingPropertyResults_[request] = std::move(properties);
}

void CorvaGateActivationCoordinator::requestDidFinish(platform::SystemExtensionRequestID request,
                                                      platform::SystemExtensionRequestResult result) {
    CG_DCHECK_ON(mainExecutor_);
    const auto pending = pendingContexts_.find(request);
    if (pending == pendingContexts_.end()) return;
    // Copied before the erase, which destroys the entry the iterator points to.
    const PendingRequest context = pending->second;
    pendingContexts_.erase(pending);
    const std::string componentTitle(title(context.component));
    switch (context.kind) {
        case RequestKind::properties: {
            // Both entries leave their maps before the continuation runs, because it may submit
            // the next extension's request and so add to these same maps.
            auto continuation = pendingPropertyContinuations_.extract(request);
            auto results = pendingPropertyResults_.extract(request);
            if (!continuation.empty() && continuation.mapped()) {
                // A request that ended without reporting properties yields an empty list, so the
                // refresh waiting for it still moves on.
                continuation.mapped()(results.empty() ? std::vector<platform::SystemExtensionProperties>{}
                                                      : std::move(results.mapped()));
            }
            // No refresh from here: the request was itself part of one, and each refresh would
            // start the next without end.
            return;
        }
        case RequestKind::activate:
            activationRequestsInFlight_.erase(context.component);
            lastEvent_ = componentTitle + (result == platform::SystemExtensionRequestResult::willCompleteAfterReboot
                                               ? " will finish activating after reboot."
                                               : " activation completed.");
            break;
        case RequestKind::deactivate:
            activationRequestsInFlight_.erase(context.component);
            lastEvent_ = componentTitle + " deactivation completed.";
            break;
    }
    // The component is no longer in flight by now, so this refresh reads its real property. The
    // weak pointer drops the task if the coordinator is gone first.
    mainExecutor_.async([this, alive = std::weak_ptr<int>(lifetime_)] {
        if (!alive.expired()) refresh();
    });
}

// Clears all that is kept for the request. For a property request the continuation gets whatever
// was found, or an empty list, so one failure does not stall the refresh.
void CorvaGateActivationCoordinator::requestDidFail(platform::SystemExtensionRequestID request,
                                                    const platform::SystemExtensionError& error) {
    CG_DCHECK_ON(mainExecutor_);
    const auto pending = pendingContexts_.extract(request);
    auto results = pendingPropertyResults_.extract(request);
    auto continuation = pendingPropertyContinuations_.extract(request);
    if (!continuation.empty() && continuation.mapped()) {
        continuation.mapped()(results.empty() ? std::vector<platform::SystemExtensionProperties>{}
                                              : std::move(results.mapped()));
    }
    // An unknown request ends here, and so does a property request: it produces no event, no log
    // entry and no further refresh.
    if (pending.empty() || pending.mapped().kind == RequestKind::properties) return;
    const CorvaGateProtectedComponent component = pending.mapped().component;
    activationRequestsInFlight_.erase(component);
    const std::string errorText =
        error.localizedDescription + " [" + error.domain + ":" + std::to_string(error.code) + "]";
    const std::string componentTitle(title(component));
    lastEvent_ = componentTitle + " request failed: " + errorText;
    logger_.error(componentTitle + " request failed: " + errorText);
    mainExecutor_.async([this, alive = std::weak_ptr<int>(lifetime_)] {
        if (!alive.expired()) refresh();
    });
}

// The delegate holds a plain reference to this coordinator, and both submit paths pass this one
// object on, so it has to be made before the first request.
void CorvaGateActivationCoordinator::makeRequestDelegate() {
    requestDelegate_ = std::make_shared<RequestDelegate>(*this);
}

}  // namespace corvagate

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
        CorvaGateActivationCoordinator& coordinator = coordinator_;
        coordinator.mainExecutor_.async(
            [&coordinator, alive = std::weak_ptr<int>(coordinator.lifetime_), body = std::move(body)] {
                if (!alive.expired()) body(coordinator);
            });
    }

    CorvaGateActivationCoordinator& coordinator_;
};

void CorvaGateActivationCoordinator::refresh(std::function<void()> completion) {
    CG_DCHECK_ON(mainExecutor_);
    auto hostEntitlements = entitlements(mainBundleURL_);
    loadFilterConfigurationState([this, hostEntitlements = std::move(hostEntitlements),
                                  completion = std::move(completion)](FilterConfigurationState filterState) mutable {
        refreshFrom(0, std::move(hostEntitlements), std::move(filterState), {}, std::move(completion));
    });
}

void CorvaGateActivationCoordinator::refreshFrom(std::size_t index, std::optional<EntitlementSnapshot> hostEntitlements,
                                                 FilterConfigurationState filterState,
                                                 std::vector<CorvaGateComponentStatus> statuses,
                                                 std::function<void()> completion) {
    CG_DCHECK_ON(mainExecutor_);
    if (index == managedExtensions_.size()) {
        updateSnapshot(std::move(statuses), lastEvent_ ? *lastEvent_ : std::string("Refreshed activation status."));
        if (completion) completion();
        return;
    }
    const ManagedExtension descriptor = managedExtensions_[index];
    auto withProperty = [this, index, descriptor, hostEntitlements, filterState, statuses,
                         completion](std::optional<platform::SystemExtensionProperties> property) mutable {
        const auto bundleURL = embeddedBundleURL(descriptor);
        const auto extensionEntitlements = bundleURL ? entitlements(*bundleURL) : std::nullopt;
        statuses.push_back(
            buildStatus(descriptor, property, hostEntitlements, extensionEntitlements, filterState, bundleURL));
        refreshFrom(index + 1, std::move(hostEntitlements), std::move(filterState), std::move(statuses),
                    std::move(completion));
    };
    // The in-flight test uses the set as it is when the refresh reaches this extension.
    if (activationRequestsInFlight_.contains(descriptor.component)) {
        withProperty(std::nullopt);
        return;
    }
    loadProperties(descriptor, boundToCoordinator(std::function<void(std::vector<platform::SystemExtensionProperties>)>(
                                   [withProperty](std::vector<platform::SystemExtensionProperties> properties) mutable {
                                       withProperty(preferredProperty(properties));
                                   })));
}

void CorvaGateActivationCoordinator::loadProperties(
    const ManagedExtension& descriptor,
    std::function<void(std::vector<platform::SystemExtensionProperties>)> completion) {
    CG_DCHECK_ON(mainExecutor_);
    const auto request = systemExtensionService_.submitPropertiesRequest(descriptor.bundleIdentifier, requestDelegate_);
    pendingContexts_[request] = {descriptor.component, RequestKind::properties};
    pendingPropertyContinuations_[request] = std::move(completion);
}

void CorvaGateActivationCoordinator::activateExtensions(CorvaGateActivationScope scope) {
    CG_DCHECK_ON(mainExecutor_);
    const std::vector<ManagedExtension> entries = extensionsOf(scope);
    logger_.notice("Activating CorvaGate extensions for scope " + std::string(rawValue(scope)) + ".");
    for (const ManagedExtension& entry : entries) {
        activationRequestsInFlight_.insert(entry.component);
        submitActivationRequest(entry);
    }
    lastEvent_ = scope == CorvaGateActivationScope::flowFilterOnly
                     ? "Submitted the flow-filter system extension activation request."
                     : "Submitted system extension activation request.";
    showRequestsInFlight();
    publishCurrentSnapshot();
}

void CorvaGateActivationCoordinator::showRequestsInFlight() {
    CG_DCHECK_ON(mainExecutor_);
    const auto hostEntitlements = entitlements(mainBundleURL_);
    std::vector<CorvaGateComponentStatus> statuses;
    for (const ManagedExtension& descriptor : managedExtensions_) {
        const auto shown = std::find_if(snapshot_.components.begin(), snapshot_.components.end(),
                                        [&](const auto& status) { return status.component == descriptor.component; });
        if (!activationRequestsInFlight_.contains(descriptor.component)) {
            if (shown != snapshot_.components.end()) statuses.push_back(std::move(*shown));
            continue;
        }
        // As a refresh builds it: no property is read for an extension in flight, and the filter's
        // configuration matters only for an enabled one.
        const auto bundleURL = embeddedBundleURL(descriptor);
        const auto extensionEntitlements = bundleURL ? entitlements(*bundleURL) : std::nullopt;
        statuses.push_back(buildStatus(descriptor, std::nullopt, hostEntitlements, extensionEntitlements,
                                       FilterConfigurationState{}, bundleURL));
    }
    snapshot_.components = std::move(statuses);
}

std::vector<ManagedExtension> CorvaGateActivationCoordinator::extensionsOf(CorvaGateActivationScope scope) const {
    if (scope == CorvaGateActivationScope::flowFilterOnly) return {flowFilterDescriptor()};
    return managedExtensions_;
}

void CorvaGateActivationCoordinator::submitActivationRequest(const ManagedExtension& descriptor) {
    CG_DCHECK_ON(mainExecutor_);
    const auto request = systemExtensionService_.submitActivationRequest(descriptor.bundleIdentifier, requestDelegate_);
    pendingContexts_[request] = {descriptor.component, RequestKind::activate};
    logger_.notice("Submitted activation request for " + descriptor.bundleIdentifier);
}

void CorvaGateActivationCoordinator::requestNeedsUserApproval(platform::SystemExtensionRequestID request) {
    CG_DCHECK_ON(mainExecutor_);
    const auto pending = pendingContexts_.find(request);
    if (pending == pendingContexts_.end()) return;
    activationRequestsInFlight_.insert(pending->second.component);
    lastEvent_ = withLinuxCounterparts(std::string(title(pending->second.component)) +
                                       " is waiting for user approval in System Settings.");
    showRequestsInFlight();
    publishCurrentSnapshot();
}

void CorvaGateActivationCoordinator::requestFoundProperties(
    platform::SystemExtensionRequestID request, std::vector<platform::SystemExtensionProperties> properties) {
    CG_DCHECK_ON(mainExecutor_);
    pendingPropertyResults_[request] = std::move(properties);
}

void CorvaGateActivationCoordinator::requestDidFinish(platform::SystemExtensionRequestID request,
                                                      platform::SystemExtensionRequestResult result) {
    CG_DCHECK_ON(mainExecutor_);
    const auto pending = pendingContexts_.find(request);
    if (pending == pendingContexts_.end()) return;
    const PendingRequest context = pending->second;
    pendingContexts_.erase(pending);
    const std::string componentTitle(title(context.component));
    switch (context.kind) {
        case RequestKind::properties: {
            auto continuation = pendingPropertyContinuations_.extract(request);
            auto results = pendingPropertyResults_.extract(request);
            if (!continuation.empty() && continuation.mapped()) {
                continuation.mapped()(results.empty() ? std::vector<platform::SystemExtensionProperties>{}
                                                      : std::move(results.mapped()));
            }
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
    mainExecutor_.async([this, alive = std::weak_ptr<int>(lifetime_)] {
        if (!alive.expired()) refresh();
    });
}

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

void CorvaGateActivationCoordinator::makeRequestDelegate() {
    requestDelegate_ = std::make_shared<RequestDelegate>(*this);
}

}  // namespace corvagate

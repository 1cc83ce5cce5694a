// The automation event log: what end-to-end runs watch.

#include <utility>

#include "CorvaGate/viewmodel/AppShellViewModel.hpp"

namespace corvagate {

// Puts new automation events at the front of a list cut to a fixed capacity, so the oldest drop
// off the end. Nothing is recorded while the automation bridge flag is off.
void AppShellViewModel::recordAutomationEvent(std::string title) {
    if (!featureFlags_.value().automationBridgeEnabled) return;
    AutomationBridgeEvent event{services_.uuidSource->next(), std::move(title), timestampText()};
    automationEvents_.modify([&](std::vector<AutomationBridgeEvent>& events) {
        events.insert(events.begin(), std::move(event));
        if (events.size() > automationEventCapacity) events.resize(automationEventCapacity);
    });
}

}  // namespace corvagate

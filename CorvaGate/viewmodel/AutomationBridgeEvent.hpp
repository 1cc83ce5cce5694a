#pragma once

#include <string>

#include "foundation/Uuid.hpp"

namespace corvagate {

// One entry of the automation event log.
struct AutomationBridgeEvent {
    Uuid id;
    std::string title;
    // The time it was recorded, in the view model's timestamp style.
    std::string timestamp;

    friend bool operator==(const AutomationBridgeEvent&, const AutomationBridgeEvent&) = default;
};

}  // namespace corvagate

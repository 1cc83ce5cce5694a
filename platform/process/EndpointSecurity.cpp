/*
 * Puts a client-creation result into words and reads an exec event's argument list, keeping no
 * state of its own.
 */
#include "platform/process/EndpointSecurity.hpp"

#include <thread>

namespace corvagate::platform {

// The switch has no default, so a compiler's switch warning can point out an enumerator added
// without a text.
std::string reasonText(EndpointSecurityNewClientResult result) {
    switch (result) {
        case EndpointSecurityNewClientResult::invalidArgument:
            return "invalid argument";
        case EndpointSecurityNewClientResult::internal:
            return "internal communication failure";
        case EndpointSecurityNewClientResult::notEntitled:
            return "missing Endpoint Security entitlement";
        case EndpointSecurityNewClientResult::notPermitted:
            return "missing Full Disk Access approval";
        case EndpointSecurityNewClientResult::notPrivileged:
            return "process is not running as root";
        case EndpointSecurityNewClientResult::tooManyClients:
            return "too many concurrent Endpoint Security clients";
        // Success has no text of its own and would come out as "unknown error 0".
        case EndpointSecurityNewClientResult::success:
            break;
    }
    // Unlisted values land here too: 7 gives "unknown error 7".
    return "unknown error " + std::to_string(static_cast<int>(result));
}

// Zero can also mean that the arguments are still to be read, when `unreadArguments` is set.
std::size_t execArgumentCount(const EndpointSecurityExecEvent& event) noexcept { return event.arguments.size(); }

const EndpointSecurityStringToken& execArgument(const EndpointSecurityExecEvent& event, std::size_t index) {
    // Throws std::out_of_range at or past the count; the reference points into `event` and must
    // not outlive it.
    return event.arguments.at(index);
}

}  // namespace corvagate::platform

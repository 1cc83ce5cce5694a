/*
 * Defines the value types that describe a network flow: its direction, protocol, endpoints,
 * originating audit tokens and time. The enums are tied to fixed texts through RawValueCases, and
 * the structs list their members by name in fields(). Equality is memberwise throughout.
 */
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <tuple>

#include "core-models/ProcessIdentity.hpp"
#include "foundation/Dates.hpp"
#include "foundation/Fields.hpp"
#include "foundation/Json.hpp"
#include "foundation/RawValueEnum.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

enum class FlowDirection {
    inbound,
    outbound,
};

template <>
struct RawValueCases<FlowDirection> {
    // The text is separate from the enumerator's name: renaming an enumerator leaves the text
    // alone, and a new enumerator needs its own entry here.
    static constexpr std::array cases{
        RawValueCase<FlowDirection>{FlowDirection::inbound, "inbound"},
        RawValueCase<FlowDirection>{FlowDirection::outbound, "outbound"},
    };
};

enum class TransportProtocol {
    tcp,
    udp,
    unknown,
};

template <>
struct RawValueCases<TransportProtocol> {
    static constexpr std::array cases{
        RawValueCase<TransportProtocol>{TransportProtocol::tcp, "tcp"},
        RawValueCase<TransportProtocol>{TransportProtocol::udp, "udp"},
        RawValueCase<TransportProtocol>{TransportProtocol::unknown, "unknown"},
    };
};

// A host (name or address text) and a port.
struct NetworkEndpoint {
    Text host{};
    // Not optional, so a port left unset cannot be told from 0.
    std::uint16_t port = 0;

    friend bool operator==(const NetworkEndpoint&, const NetworkEndpoint&) = default;

    static constexpr auto fields() {
        return std::tuple{field("host", &NetworkEndpoint::host), field("port", &NetworkEndpoint::port)};
    }
};

// One flow as the content filter presented it.
struct FlowIdentity {
    Text extensionGeneratedID{};
    std::optional<AuditToken> sourceAppAuditToken{};
    std::optional<AuditToken> sourceProcessAuditToken{};
    FlowDirection direction = FlowDirection::outbound;
    TransportProtocol transportProtocol = TransportProtocol::unknown;
    std::optional<NetworkEndpoint> localEndpoint{};
    std::optional<NetworkEndpoint> remoteEndpoint{};
    // FlowDestination::host uses this only when the context has no matched host name, and prefers
    // it to the remote endpoint's host.
    std::optional<Text> hostText{};
    // Kept apart from remoteEndpoint's port and preferred to it by FlowDestination::port, even
    // when it is 0.
    std::optional<std::uint16_t> port{};
    Timestamp timestamp{};

    friend bool operator==(const FlowIdentity&, const FlowIdentity&) = default;

    // Names and member pointers are paired by hand, so a member added above needs its own entry
    // here.
    static constexpr auto fields() {
        return std::tuple{
            field("extensionGeneratedID", &FlowIdentity::extensionGeneratedID),
            field("sourceAppAuditToken", &FlowIdentity::sourceAppAuditToken),
            field("sourceProcessAuditToken", &FlowIdentity::sourceProcessAuditToken),
            field("direction", &FlowIdentity::direction),
            field("transportProtocol", &FlowIdentity::transportProtocol),
            field("localEndpoint", &FlowIdentity::localEndpoint),
            field("remoteEndpoint", &FlowIdentity::remoteEndpoint),
            field("hostText", &FlowIdentity::hostText),
            field("port", &FlowIdentity::port),
            field("timestamp", &FlowIdentity::timestamp),
        };
    }
};

}  // namespace corvagate

#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

#include "core-models/ProcessIdentity.hpp"
#include "foundation/Dates.hpp"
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
    std::uint16_t port = 0;

    friend bool operator==(const NetworkEndpoint&, const NetworkEndpoint&) = default;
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
    std::optional<Text> hostText{};
    std::optional<std::uint16_t> port{};
    Timestamp timestamp{};

    friend bool operator==(const FlowIdentity&, const FlowIdentity&) = default;
};

template <>
struct JsonCoder<NetworkEndpoint> {
    static Json encode(const NetworkEndpoint& value);
    static NetworkEndpoint decode(const JsonIn& in);
};

template <>
struct JsonCoder<FlowIdentity> {
    static Json encode(const FlowIdentity& value);
    static FlowIdentity decode(const JsonIn& in);
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::NetworkEndpoint> {
    std::size_t operator()(const corvagate::NetworkEndpoint& value) const;
};

template <>
struct std::hash<corvagate::FlowIdentity> {
    std::size_t operator()(const corvagate::FlowIdentity& value) const;
};

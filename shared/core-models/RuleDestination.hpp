#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <variant>

#include "core-models/FlowIdentity.hpp"
#include "core-models/PortRange.hpp"
#include "core-models/Selector.hpp"
#include "foundation/RawValueEnum.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

enum class RuleDestinationKind {
    hostnameExact,      // text
    hostnameSuffix,     // text
    hostnameGlob,       // text
    ipCIDR,             // text: IPv4 address "/" prefix length
    portExact,          // port
    portRange,          // PortRange
    transportProtocol,  // TransportProtocol
    direction,          // FlowDirection
};

namespace destination_cases {
using K = RuleDestinationKind;
using HostnameExact = SelectorCase<K::hostnameExact, Text>;
using HostnameSuffix = SelectorCase<K::hostnameSuffix, Text>;
using HostnameGlob = SelectorCase<K::hostnameGlob, Text>;
using IpCIDR = SelectorCase<K::ipCIDR, Text>;
using PortExact = SelectorCase<K::portExact, std::uint16_t>;
using PortRangeCase = SelectorCase<K::portRange, PortRange>;
using TransportProtocolCase = SelectorCase<K::transportProtocol, TransportProtocol>;
using Direction = SelectorCase<K::direction, FlowDirection>;
}  // namespace destination_cases

// One destination selector of a rule: a case and its one payload. Build it with the factory of
// its case; switch over kind() and read the payload with text(), port(), range(), protocol() or
// flowDirection() (the wrong accessor for the case throws std::bad_variant_access).
struct RuleDestination
    : Selector<RuleDestination, RuleDestinationKind, destination_cases::HostnameExact,
               destination_cases::HostnameSuffix, destination_cases::HostnameGlob, destination_cases::IpCIDR,
               destination_cases::PortExact, destination_cases::PortRangeCase, destination_cases::TransportProtocolCase,
               destination_cases::Direction> {
    using Selector::Selector;  // the default is hostnameExact with an empty host

    static RuleDestination hostnameExact(Text host) { return destination_cases::HostnameExact{std::move(host)}; }
    static RuleDestination hostnameSuffix(Text suffix) { return destination_cases::HostnameSuffix{std::move(suffix)}; }
    static RuleDestination hostnameGlob(Text pattern) { return destination_cases::HostnameGlob{std::move(pattern)}; }
    static RuleDestination ipCIDR(Text cidr) { return destination_cases::IpCIDR{std::move(cidr)}; }
    static RuleDestination portExact(std::uint16_t port) { return destination_cases::PortExact{port}; }
    static RuleDestination portRange(PortRange range) { return destination_cases::PortRangeCase{range}; }
    static RuleDestination portRange(std::uint16_t lowerBound, std::uint16_t upperBound) {
        return destination_cases::PortRangeCase{PortRange{lowerBound, upperBound}};
    }
    static RuleDestination transportProtocol(TransportProtocol protocol) {
        return destination_cases::TransportProtocolCase{protocol};
    }
    static RuleDestination direction(FlowDirection value) { return destination_cases::Direction{value}; }

    bool hasTextPayload() const noexcept { return payloadIf<Text>() != nullptr; }
    const Text& text() const { return payload<Text>(); }
    std::uint16_t port() const { return payload<std::uint16_t>(); }
    const PortRange& range() const { return payload<PortRange>(); }
    TransportProtocol protocol() const { return payload<TransportProtocol>(); }
    FlowDirection flowDirection() const { return payload<FlowDirection>(); }

    friend bool operator==(const RuleDestination&, const RuleDestination&) = default;
};

// The case names, which are also the selector keys of the JSON form.
template <>
struct RawValueCases<RuleDestination::Kind> {
    using K = RuleDestination::Kind;
    static constexpr std::array cases{
        RawValueCase<K>{K::hostnameExact, "hostnameExact"},
        RawValueCase<K>{K::hostnameSuffix, "hostnameSuffix"},
        RawValueCase<K>{K::hostnameGlob, "hostnameGlob"},
        RawValueCase<K>{K::ipCIDR, "ipCIDR"},
        RawValueCase<K>{K::portExact, "portExact"},
        RawValueCase<K>{K::portRange, "portRange"},
        RawValueCase<K>{K::transportProtocol, "transportProtocol"},
        RawValueCase<K>{K::direction, "direction"},
    };
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::RuleDestination> : corvagate::SelectorHash<corvagate::RuleDestination> {};

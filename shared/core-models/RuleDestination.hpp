#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <variant>

#include "core-models/FlowIdentity.hpp"
#include "core-models/PortRange.hpp"
#include "foundation/Json.hpp"
#include "foundation/RawValueEnum.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

// One destination selector of a rule: a case and its one payload. Build it with the factory of
// its case; switch over kind() and read the payload with text(), port(), range(), protocol() or
// flowDirection() (the wrong accessor for the case throws std::bad_variant_access).
struct RuleDestination {
    enum class Kind {
        hostnameExact,      // text
        hostnameSuffix,     // text
        hostnameGlob,       // text
        ipCIDR,             // text: IPv4 address "/" prefix length
        portExact,          // port
        portRange,          // PortRange
        transportProtocol,  // TransportProtocol
        direction,          // FlowDirection
    };
    using Payload = std::variant<Text, std::uint16_t, PortRange, TransportProtocol, FlowDirection>;

    RuleDestination() = default;  // hostnameExact with an empty host
    // Throws std::invalid_argument when the payload is not of the case's payload type.
    RuleDestination(Kind kind, Payload payload);

    static RuleDestination hostnameExact(Text host) { return {Kind::hostnameExact, std::move(host)}; }
    static RuleDestination hostnameSuffix(Text suffix) { return {Kind::hostnameSuffix, std::move(suffix)}; }
    static RuleDestination hostnameGlob(Text pattern) { return {Kind::hostnameGlob, std::move(pattern)}; }
    static RuleDestination ipCIDR(Text cidr) { return {Kind::ipCIDR, std::move(cidr)}; }
    static RuleDestination portExact(std::uint16_t port) { return {Kind::portExact, port}; }
    static RuleDestination portRange(PortRange range) { return {Kind::portRange, range}; }
    static RuleDestination portRange(std::uint16_t lowerBound, std::uint16_t upperBound) {
        return {Kind::portRange, PortRange{lowerBound, upperBound}};
    }
    static RuleDestination transportProtocol(TransportProtocol protocol) { return {Kind::transportProtocol, protocol}; }
    static RuleDestination direction(FlowDirection value) { return {Kind::direction, value}; }

    Kind kind() const noexcept { return kind_; }
    const Payload& payload() const noexcept { return payload_; }
    bool hasTextPayload() const noexcept { return std::holds_alternative<Text>(payload_); }
    const Text& text() const { return std::get<Text>(payload_); }
    std::uint16_t port() const { return std::get<std::uint16_t>(payload_); }
    const PortRange& range() const { return std::get<PortRange>(payload_); }
    TransportProtocol protocol() const { return std::get<TransportProtocol>(payload_); }
    FlowDirection flowDirection() const { return std::get<FlowDirection>(payload_); }

    friend bool operator==(const RuleDestination&, const RuleDestination&) = default;

private:
    Kind kind_ = Kind::hostnameExact;
    Payload payload_{Text{}};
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

template <>
struct JsonCoder<RuleDestination> {
    static Json encode(const RuleDestination& value);
    static RuleDestination decode(const JsonIn& in);
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::RuleDestination> {
    std::size_t operator()(const corvagate::RuleDestination& value) const;
};

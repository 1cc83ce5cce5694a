#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <tuple>
#include <vector>

#include "core-models/AncestorChainCut.hpp"
#include "core-models/FlowIdentity.hpp"
#include "core-models/ProcessNode.hpp"
#include "foundation/Fields.hpp"
#include "foundation/Json.hpp"
#include "foundation/RawValueEnum.hpp"
#include "foundation/Shared.hpp"
#include "foundation/Text.hpp"

namespace corvagate {

// How certain the attributed host name is, from certain to unknown.
enum class DNSConfidence {
    exact,
    correlated,
    guessed,
    unknown,
};

template <>
struct RawValueCases<DNSConfidence> {
    static constexpr std::array cases{
        RawValueCase<DNSConfidence>{DNSConfidence::exact, "exact"},
        RawValueCase<DNSConfidence>{DNSConfidence::correlated, "correlated"},
        RawValueCase<DNSConfidence>{DNSConfidence::guessed, "guessed"},
        RawValueCase<DNSConfidence>{DNSConfidence::unknown, "unknown"},
    };
};

// `default` is a keyword here, hence the trailing underscore; the raw text stays "default".
enum class NetworkProfile {
    default_,
    trusted,
    untrusted,
};

template <>
struct RawValueCases<NetworkProfile> {
    static constexpr std::array cases{
        RawValueCase<NetworkProfile>{NetworkProfile::default_, "default"},
        RawValueCase<NetworkProfile>{NetworkProfile::trusted, "trusted"},
        RawValueCase<NetworkProfile>{NetworkProfile::untrusted, "untrusted"},
    };
};

// The input of rule evaluation and of a prompt: a flow with its process attribution.
struct FlowContext {
    FlowIdentity flow{};
    // Shared with the process graph the nodes came from, so that a context is cheap to make and copy.
    std::optional<Shared<ProcessNode>> matchedProcessNode{};
    std::vector<Shared<ProcessNode>> ancestorChain{};  // nearest parent first
    // Set when the chain stops before a parent its last process names; absent when it is whole as
    // far as it can be known: it ends at a process without a parent, or where the process graph does.
    std::optional<AncestorChainCut> ancestorChainCut{};
    std::optional<Text> matchedHostname{};
    DNSConfidence dnsConfidence = DNSConfidence::unknown;
    NetworkProfile networkProfile = NetworkProfile::default_;

    // The matched node, or null without one.
    const ProcessNode* matchedNode() const noexcept {
        return matchedProcessNode ? &matchedProcessNode->get() : nullptr;
    }

    friend bool operator==(const FlowContext&, const FlowContext&) = default;

    static constexpr auto fields() {
        return std::tuple{
            field("flow", &FlowContext::flow),
            field("matchedProcessNode", &FlowContext::matchedProcessNode),
            field("ancestorChain", &FlowContext::ancestorChain),
            field("ancestorChainCut", &FlowContext::ancestorChainCut),
            field("matchedHostname", &FlowContext::matchedHostname),
            field("dnsConfidence", &FlowContext::dnsConfidence),
            field("networkProfile", &FlowContext::networkProfile),
        };
    }
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::FlowContext> : corvagate::FieldHash<corvagate::FlowContext> {};

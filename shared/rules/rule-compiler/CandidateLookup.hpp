#pragma once

// Internal to CompiledRuleSet: the set's tables turned into positions of its ordered rules, held
// in a few flat arrays so that building them costs a handful of allocations and a candidate pick
// costs a few hash probes and a walk over a bit set.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core-models/FlowContext.hpp"
#include "rules/rule-dsl/IPv4CIDR.hpp"

namespace corvagate {
class CompiledRuleSet;
}

namespace corvagate::detail {

// One bit per ordered rule.
using Bits = std::vector<std::uint64_t>;

// Text keys with the rule positions filed under each; keys compare by canonical equivalence.
class TextKeyTable {
public:
    void beginKey(std::string_view key);
    void addPosition(std::uint32_t position) {
        positions_.push_back(position);
        ++groups_.back().count;
    }
    void finish();  // call once, after the last key

    bool empty() const noexcept { return groups_.empty(); }
    // Marks the positions of every key canonically equal to the probe.
    void markEqual(std::string_view probe, Bits& bits) const;
    // Marks the positions of every key the text ends with (character by character). ASCII texts
    // probe each of their own suffixes; other texts test every key.
    void markSuffixesOf(std::string_view text, Bits& bits) const;

private:
    struct Group {
        std::size_t hash;
        std::uint32_t offset;
        std::uint32_t length;
        std::uint32_t first;
        std::uint32_t count;
    };
    std::string_view keyOf(const Group& group) const { return std::string_view(arena_).substr(group.offset, group.length); }
    void markGroup(const Group& group, Bits& bits) const;

    std::string arena_;
    std::vector<Group> groups_;
    std::vector<std::uint32_t> positions_;
    // Open addressing over groups_: index + 1 of a group, 0 for an empty slot; a power of two long.
    std::vector<std::uint32_t> slots_;
};

// Ports with the rule positions filed under each.
class PortTable {
public:
    void add(std::uint16_t port, std::uint32_t position) { entries_.emplace_back(port, position); }
    void finish();
    bool empty() const noexcept { return entries_.empty(); }
    void markEqual(std::uint16_t port, Bits& bits) const;

private:
    std::vector<std::pair<std::uint16_t, std::uint32_t>> entries_;
};

struct CandidateLookup {
    // The candidate pick of the set's tables.
    Bits withoutHost;  // fallback rules and rules without destination selectors
    Bits withHost;     // the same plus every glob rule
    TextKeyTable exactHosts;
    TextKeyTable suffixes;
    std::vector<std::pair<IPv4CIDR::Network, std::vector<std::uint32_t>>> networks;  // only keys that can contain
    PortTable ports;

    // What a rule needs before it can match: the value of one selector that a look-up settles
    // (exact host, exact executable, signing or bundle identifier, exact port). Rules with none
    // of these are always possible.
    Bits unconstrained;
    TextKeyTable requiredHosts;
    TextKeyTable requiredExecutables;
    TextKeyTable requiredSigningIDs;
    TextKeyTable requiredBundleIDs;
    PortTable requiredPorts;

    static CandidateLookup build(const CompiledRuleSet& set);

    Bits candidates(const FlowContext& context) const;
    Bits possibleMatches(const FlowContext& context) const;
};

std::vector<std::size_t> positionsOf(const Bits& bits);

}  // namespace corvagate::detail

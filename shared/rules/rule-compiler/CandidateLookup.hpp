#pragma once

// Internal to CompiledRuleSet: the set's tables turned into positions of its ordered rules, held
// in a few flat arrays so that building them costs a handful of allocations and a look-up costs a
// few hash probes.
//
// Two pictures of the same rules live here, under shared keys. The candidate groups follow the
// set's own tables and say which rules are candidates for a flow. The guard groups file each rule
// once, under the one selector value it cannot match without that the fewest rules share, so a
// flow's first match is found by walking only the groups its own values select, merged in
// precedence order.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core-models/FlowContext.hpp"
#include "rules/rule-compiler/CompiledRuleSet.hpp"
#include "rules/rule-dsl/IPv4CIDR.hpp"

namespace corvagate::detail {

// The four maps of a set, shared by its copies. Those of a compiled set are made from its rules
// the first time one is asked for.
struct IndexMaps {
    RuleIDIndex exactHostname;
    RuleIDIndex hostnameSuffix;
    RuleIDIndex ipCIDR;
    RuleIDIndex exactPort;
    bool fromRules = false;
    std::once_flag made;
};

// What only the compiler may make: a set whose rules are known to be the valid enabled rules of
// its input, in precedence order, each id once when `distinctIDs`.
struct CompilerAccess {
    static CompiledRuleSet fromOrderedRules(std::vector<Rule> orderedRules, std::vector<Uuid> disabledRuleIDs,
                                            RuleValidationIssueMap validationIssuesByRuleID, bool distinctIDs);
    static bool compiledFromRules(const CompiledRuleSet& set) noexcept { return set.compiledFromRules_; }
};

// One bit per ordered rule.
using Bits = std::vector<std::uint64_t>;

// Rule positions filed in groups, built in two steps: every (group, position) pair is added, then
// finish() lays the groups out side by side, each in ascending position order.
class PositionGroups {
public:
    void add(std::uint32_t group, std::uint32_t position) { pairs_.emplace_back(group, position); }
    void finish(std::size_t groupCount);

    std::span<const std::uint32_t> positions(std::uint32_t group) const {
        return std::span<const std::uint32_t>(positions_)
            .subspan(offsets_[group], offsets_[group + 1] - offsets_[group]);
    }
    bool contains(std::uint32_t group, std::uint32_t position) const;

private:
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs_;  // only while building
    std::vector<std::uint32_t> offsets_;
    std::vector<std::uint32_t> positions_;
};

// Distinct text keys, numbered in the order they were first seen; keys compare by canonical
// equivalence, as every text of the value model does. Each key is held in its canonical form, so a
// probe is brought to that form once (nothing to do for ASCII) and then compared byte by byte.
class TextKeys {
public:
    // The number of the key, added when no equivalent key is there yet.
    std::uint32_t intern(std::string_view key);
    void reserve(std::size_t keyCount);
    // After the last key: readies suffixesOf.
    void finish();

    std::size_t size() const noexcept { return keys_.size(); }

    // The key equivalent to the probe.
    std::optional<std::uint32_t> find(std::string_view probe) const;
    // Whether the text is, byte for byte, the canonical form of the key, and so equivalent to it.
    bool isForm(std::uint32_t key, std::string_view text) const { return formOf(keys_[key]) == text; }
    // Appends every key the text ends with, character by character (as hasSuffix).
    void suffixesOf(std::string_view text, std::vector<std::uint32_t>& keys) const;

private:
    struct Key {
        std::uint64_t hash;
        std::uint32_t offset;
        std::uint32_t length;
    };
    static std::uint64_t hashOf(std::string_view form) noexcept;
    std::string_view formOf(const Key& key) const { return std::string_view(arena_).substr(key.offset, key.length); }
    // The key whose canonical form is exactly these bytes.
    std::optional<std::uint32_t> findForm(std::string_view form) const;
    std::uint32_t internForm(std::string_view form);
    void rehash(std::size_t slotCount);

    std::string arena_;  // the canonical forms, one after the other
    std::vector<Key> keys_;
    // Open addressing over keys_: number + 1 of a key, 0 for an empty slot; a power of two long.
    std::vector<std::uint32_t> slots_;
    // The lengths of the keys whose canonical form is ASCII, ascending: an ASCII text ends with
    // such a key only where its own suffix of that length starts.
    std::vector<std::uint32_t> asciiLengths_;
};

// Distinct 64-bit keys (ports, networks), numbered in the order they were first seen.
class NumberKeys {
public:
    std::uint32_t intern(std::uint64_t key);
    std::optional<std::uint32_t> find(std::uint64_t key) const;
    std::size_t size() const noexcept { return keys_.size(); }

private:
    void rehash(std::size_t slotCount);

    std::vector<std::uint64_t> keys_;
    std::vector<std::uint32_t> slots_;  // number + 1 of a key, 0 for an empty slot
};

// Networks as keys: the prefix length with the address bits it keeps, so that an address is
// looked up once per prefix length in use rather than tested against every network.
class NetworkKeys {
public:
    // Nothing for a network that contains no address (prefix length outside 0 to 32).
    std::optional<std::uint32_t> intern(const IPv4CIDR::Network& network);
    // Appends every key whose network contains the address.
    void containing(std::uint32_t address, std::vector<std::uint32_t>& keys) const;
    std::size_t size() const noexcept { return keys_.size(); }

private:
    NumberKeys keys_;
    std::uint64_t prefixLengthsInUse_ = 0;  // bit n set: some key has prefix length n (0 to 32)
};

// Keys of one kind, the rules the set's tables list under each, and the rules guarded by each.
template <class Keys>
struct KeyedPositions {
    Keys keys;
    PositionGroups candidates;
    PositionGroups guards;
    void finish() {
        candidates.finish(keys.size());
        guards.finish(keys.size());
    }
};

// The flow's host and port as the candidate pick reads them (absent when the flow has none) and
// as the engine reads them (the empty text, port 0). Where the pick has a host or a port at all,
// it is the one the engine reads, so one probe of the keys serves both.
struct FlowKeys {
    explicit FlowKeys(const FlowContext& context);

    const FlowContext& context;
    bool hasHost;
    bool hasPort;
    std::string_view host;
    std::uint16_t port;
};

// The keys the flow's values select.
struct FlowProbe {
    std::optional<std::uint32_t> host;
    std::vector<std::uint32_t> suffixes;
    std::vector<std::uint32_t> networks;
    std::optional<std::uint32_t> port;
};

struct CandidateLookup {
    Bits withoutHost;  // fallback rules and rules without destination selectors: always candidates
    Bits withHost;     // the same plus every glob rule
    KeyedPositions<TextKeys> hosts;
    KeyedPositions<TextKeys> suffixes;
    KeyedPositions<NetworkKeys> networks;
    KeyedPositions<NumberKeys> ports;
    // Only guards; rules that no guard narrows are always walked.
    KeyedPositions<TextKeys> executables;
    KeyedPositions<TextKeys> signingIDs;
    KeyedPositions<TextKeys> bundleIDs;
    std::vector<std::uint32_t> unguarded;
    // How many rules each base holds, and for each port key how many of the rules listed under it
    // each base lacks: with these a flow's candidates are counted without marking thousands of bits.
    std::size_t withoutHostCount = 0;
    std::size_t withHostCount = 0;
    std::vector<std::uint32_t> portRulesBeyondWithoutHost;
    std::vector<std::uint32_t> portRulesBeyondWithHost;

    struct Cursor {
        const std::uint32_t* next;
        const std::uint32_t* end;
    };

    // From the set's tables; or, for a set compiled from rules with distinct ids, the same groups
    // read straight off its rules, without the maps.
    static CandidateLookup build(const CompiledRuleSet& set, bool fromRules);

    void probe(const FlowKeys& flow, FlowProbe& found) const;
    Bits candidates(const FlowKeys& flow) const;
    // The first `limit` positions of the candidates, ascending, into `leading`; returns how many
    // candidates there are in all.
    std::size_t leadingCandidates(const FlowKeys& flow, std::size_t limit, std::vector<std::size_t>& leading) const;
    bool isCandidate(std::uint32_t position, const FlowKeys& flow, const FlowProbe& found) const;

    // The position of the first rule, in precedence order, that passes the test and is a
    // candidate. The test must pass only rules that match the flow as the engine reads it: rules
    // that their guard shows cannot match are never shown to it.
    template <class Test>
    std::optional<std::uint32_t> firstMatch(const FlowKeys& flow, Test&& test) const;

private:
    void countCandidates();

    struct Scratch {
        FlowProbe probe;
        std::vector<Cursor> cursors;
    };
    void startWalk(const FlowKeys& flow, Scratch& scratch) const;
};

void positionsOf(const Bits& bits, std::vector<std::size_t>& positions);

template <class Test>
std::optional<std::uint32_t> CandidateLookup::firstMatch(const FlowKeys& flow, Test&& test) const {
    // One scratch space per thread: a decision allocates nothing once the thread has made a few.
    thread_local Scratch scratch;
    startWalk(flow, scratch);
    auto& cursors = scratch.cursors;
    while (!cursors.empty()) {
        std::size_t lowest = 0;
        for (std::size_t i = 1; i < cursors.size(); ++i) {
            if (*cursors[i].next < *cursors[lowest].next) lowest = i;
        }
        const std::uint32_t position = *cursors[lowest].next;
        if (++cursors[lowest].next == cursors[lowest].end) {
            cursors[lowest] = cursors.back();
            cursors.pop_back();
        }
        if (test(position) && isCandidate(position, flow, scratch.probe)) return position;
    }
    return std::nullopt;
}

}  // namespace corvagate::detail

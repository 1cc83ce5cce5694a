#pragma once

// Internal to CompiledRuleSet: the set's tables turned into positions of its ordered rules, held
// in a few flat arrays so that building them costs a handful of allocations and a look-up costs a
// few hash probes.
//
// Two pictures of the same rules live here. The candidate tables follow the set's own indexes and
// answer which rules are candidates for a flow. The guard lists file each rule once, under the one
// selector value that a look-up can settle and that the fewest rules share, so a flow's first
// match is found by walking only the lists its own values select, merged in precedence order.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core-models/FlowContext.hpp"
#include "core-models/Rule.hpp"
#include "foundation/Text.hpp"
#include "rules/rule-dsl/IPv4CIDR.hpp"

namespace corvagate {
class CompiledRuleSet;
}

namespace corvagate::detail {

// One bit per ordered rule.
using Bits = std::vector<std::uint64_t>;

// Rule positions filed in groups, built in two steps: every (group, position) pair is added, then
// finish() lays the groups out side by side, each in ascending position order.
class PositionGroups {
public:
    void add(std::uint32_t group, std::uint32_t position) { pairs_.emplace_back(group, position); }
    void finish(std::size_t groupCount);

    std::span<const std::uint32_t> positions(std::uint32_t group) const {
        return std::span<const std::uint32_t>(positions_).subspan(offsets_[group], offsets_[group + 1] - offsets_[group]);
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
    // After the last key: readies the suffix probe.
    void finish();

    std::size_t size() const noexcept { return keys_.size(); }

    // Calls f(key number) for the key equivalent to the probe until f returns true; true if it did.
    template <class F>
    bool anyEqual(std::string_view probe, F&& f) const;
    // The same for every key the text ends with, character by character (as hasSuffix).
    template <class F>
    bool anySuffixOf(std::string_view text, F&& f) const;

private:
    struct Key {
        std::uint64_t hash;
        std::uint32_t offset;
        std::uint32_t length;
    };
    static std::uint64_t hashOf(std::string_view form) noexcept;
    std::string_view formOf(const Key& key) const { return std::string_view(arena_).substr(key.offset, key.length); }
    // The number of the key whose canonical form is exactly these bytes.
    std::optional<std::uint32_t> find(std::string_view form) const;
    std::optional<std::uint32_t> findEquivalent(std::string_view probe) const;
    std::uint32_t internForm(std::string_view form);
    void grow();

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
    static std::size_t slotOf(std::uint64_t key, std::size_t mask);
    void grow();

    std::vector<std::uint64_t> keys_;
    std::vector<std::uint32_t> slots_;  // number + 1 of a key, 0 for an empty slot
};

// Networks as keys: the prefix length with the address bits it keeps, so a host is looked up once
// per prefix length in use rather than tested against every network.
class NetworkKeys {
public:
    // Nothing for a network that contains no address (prefix length outside 0 to 32).
    std::optional<std::uint32_t> intern(const IPv4CIDR::Network& network);
    template <class F>
    bool anyContaining(std::uint32_t address, F&& f) const;
    std::size_t size() const noexcept { return keys_.size(); }

private:
    NumberKeys keys_;
    std::uint64_t prefixLengthsInUse_ = 0;  // bit n set: some key has prefix length n (0 to 32)
};

// A table of keys with the rule positions filed under each.
template <class Keys>
struct KeyedPositions {
    Keys keys;
    PositionGroups groups;
    void finish() { groups.finish(keys.size()); }
};

// The flow as the tables read it: the host and port as the set's candidate pick sees them (absent
// when the flow has none) and as the engine reads them (the empty text, port 0).
struct FlowKeys {
    explicit FlowKeys(const FlowContext& context);

    const FlowContext& context;
    const Text* host;
    std::optional<std::uint16_t> port;
    std::string_view engineHost;
    std::uint16_t enginePort;
};

struct CandidateLookup {
    // The candidate pick of the set's tables.
    Bits withoutHost;  // fallback rules and rules without destination selectors
    Bits withHost;     // the same plus every glob rule
    KeyedPositions<TextKeys> exactHosts;
    KeyedPositions<TextKeys> suffixes;
    KeyedPositions<NetworkKeys> networks;
    KeyedPositions<NumberKeys> ports;

    // The guard lists: each rule is filed under one selector value it cannot match without, read
    // as the engine reads the flow; rules with none of those kinds are always walked.
    std::vector<std::uint32_t> unguarded;
    KeyedPositions<TextKeys> hostGuards;
    KeyedPositions<TextKeys> suffixGuards;
    KeyedPositions<NetworkKeys> networkGuards;
    KeyedPositions<NumberKeys> portGuards;
    KeyedPositions<TextKeys> executableGuards;
    KeyedPositions<TextKeys> signingIDGuards;
    KeyedPositions<TextKeys> bundleIDGuards;

    struct Cursor {
        const std::uint32_t* next;
        const std::uint32_t* end;
    };

    static CandidateLookup build(const CompiledRuleSet& set);

    Bits candidates(const FlowKeys& flow) const;
    bool isCandidate(std::uint32_t position, const FlowKeys& flow) const;

    // The position of the first rule, in precedence order, that passes the test and is a
    // candidate. The test must pass only rules that match the flow as the engine reads it: rules
    // that a guard shows cannot match are never shown to it.
    template <class Test>
    std::optional<std::uint32_t> firstMatch(const FlowKeys& flow, Test&& test) const;

private:
    void collectCursors(const FlowKeys& flow, std::vector<Cursor>& cursors) const;
};

std::vector<std::size_t> positionsOf(const Bits& bits);

template <class F>
bool TextKeys::anyEqual(std::string_view probe, F&& f) const {
    if (keys_.empty()) return false;
    const auto key = findEquivalent(probe);
    return key && f(*key);
}

template <class F>
bool TextKeys::anySuffixOf(std::string_view text, F&& f) const {
    if (keys_.empty()) return false;
    if (isAscii(text)) {
        for (std::uint32_t length : asciiLengths_) {
            if (length > text.size()) break;
            const std::size_t start = text.size() - length;
            // In ASCII the only character of two units is CR LF: no suffix starts inside it.
            if (start > 0 && start < text.size() && text[start - 1] == '\r' && text[start] == '\n') continue;
            const auto key = find(text.substr(start));
            if (key && f(*key)) return true;
        }
        return false;
    }
    for (std::uint32_t i = 0; i < keys_.size(); ++i) {
        if (hasSuffix(text, formOf(keys_[i])) && f(i)) return true;
    }
    return false;
}

template <class F>
bool NetworkKeys::anyContaining(std::uint32_t address, F&& f) const {
    for (std::uint64_t lengths = prefixLengthsInUse_; lengths != 0; lengths &= lengths - 1) {
        const int length = std::countr_zero(lengths);
        const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
        const auto key = keys_.find((static_cast<std::uint64_t>(length) << 32) | (address & mask));
        if (key && f(*key)) return true;
    }
    return false;
}

template <class Test>
std::optional<std::uint32_t> CandidateLookup::firstMatch(const FlowKeys& flow, Test&& test) const {
    // One scratch list per thread: a decision allocates nothing once the thread has seen a few.
    thread_local std::vector<Cursor> cursors;
    cursors.clear();
    collectCursors(flow, cursors);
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
        if (test(position) && isCandidate(position, flow)) return position;
    }
    return std::nullopt;
}

}  // namespace corvagate::detail

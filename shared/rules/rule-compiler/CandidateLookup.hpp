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
#include <memory>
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

// The place of a rule that is not in the set compiled next.
inline constexpr std::uint32_t dropped = ~std::uint32_t{0};

// What the next set may take from the set compiled before it: that set, and for each of its
// ordered rules the position the rule has in the next set, or `dropped`.
struct EarlierSet {
    const CompiledRuleSet& set;
    std::span<const std::uint32_t> placeOfEarlier;
};

// What only the compiler may make: a set whose rules are known to be the valid enabled rules of
// its input, in precedence order, each id once when `positionsByID` (their table, made now or
// when first asked for) is given. With `earlier`, the tables of a set with distinct ids are
// patched from those of the earlier set rather than made afresh.
struct CompilerAccess {
    static CompiledRuleSet fromOrderedRules(RuleList orderedRules, std::vector<Uuid> disabledRuleIDs,
                                            RuleValidationIssueMap validationIssuesByRuleID,
                                            std::shared_ptr<const RulePositionsByIDOnce> positionsByID,
                                            const EarlierSet* earlier = nullptr);
    static bool compiledFromRules(const CompiledRuleSet& set) noexcept { return set.compiledFromRules_; }
    // The set's table of positions by id; null when it has none.
    static const RulePositionsByID* positionsByID(const CompiledRuleSet& set);
};

// One bit per ordered rule.
using Bits = std::vector<std::uint64_t>;

// The kinds of value a rule is filed under. Their order breaks a tie between two guard values
// shared by equally many rules: exact values before suffixes and networks before ports.
enum class KeyKind : std::uint8_t { host, executable, signingID, bundleID, network, suffix, port };
inline constexpr std::size_t keyKindCount = 7;

struct RuleKey {
    KeyKind kind;
    std::uint32_t key;
};

// Where one rule is filed: the keys of the values of its destination selectors (what the
// candidate tables list it under) and of its subject selectors, each in selector order. A set
// holds one for each of its rules, so it is kept small: the destination keys of the rules are
// filed in position order, one rule's after the other's, and so need no count.
struct FiledRule {
    std::uint32_t firstDestinationKey = 0;  // into RuleFiling::destinationKeys, up to the next rule's
    std::uint32_t firstSubjectKey = 0;      // into RuleFiling::subjectKeys
    std::uint32_t subjectKeyCount = 0;
    // The exact host that guards the rule on its own when few rules share it, if any.
    std::uint32_t soleHostGuard = ~std::uint32_t{0};
    // hostnameGlob selectors, which have no key (a billion of them would not fit in memory).
    std::uint32_t globs : 30 = 0;
    std::uint32_t indexed : 1 = 0;  // a selector of the five indexed kinds
    // The subject values of a rule that may have a sole host guard are filed only when that host
    // turns out to be shared by too many rules: most rules are never weighed.
    std::uint32_t subjectsFiled : 1 = 0;
};
static_assert(sizeof(FiledRule) == 20);

// The rules of a set as they are filed, kept with its tables: the next version's tables are made
// from the entries of the rules it keeps, without reading those rules again.
struct RuleFiling {
    std::vector<FiledRule> rules;  // by position
    std::vector<RuleKey> destinationKeys;
    std::vector<RuleKey> subjectKeys;

    // Of the rule at `position`, filed with every rule before it.
    std::span<const RuleKey> destinationKeysOf(std::size_t position) const {
        const std::size_t first = rules[position].firstDestinationKey;
        const std::size_t end =
            position + 1 < rules.size() ? rules[position + 1].firstDestinationKey : destinationKeys.size();
        return std::span<const RuleKey>(destinationKeys).subspan(first, end - first);
    }
    std::span<const RuleKey> subjectKeysOf(const FiledRule& rule) const {
        return std::span<const RuleKey>(subjectKeys).subspan(rule.firstSubjectKey, rule.subjectKeyCount);
    }
};

// Rule positions filed in groups, laid out side by side, each group in ascending position order.
// Built in two rounds over the same (group, position) pairs: each is counted, then placed.
class PositionGroups {
public:
    void startCounting(std::size_t groupCount) { offsets_.assign(groupCount + 2, 0); }
    void count(std::uint32_t group) { ++offsets_[group + 2]; }
    void startPlacing();
    void place(std::uint32_t group, std::uint32_t position) { positions_[offsets_[group + 1]++] = position; }
    // After the last pair; groups are sorted unless the pairs came in ascending position order.
    void finishPlacing(bool inPositionOrder);

    using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;
    void assign(std::size_t groupCount, const Pairs& pairs);

    std::span<const std::uint32_t> positions(std::uint32_t group) const {
        return std::span<const std::uint32_t>(positions_)
            .subspan(offsets_[group], offsets_[group + 1] - offsets_[group]);
    }
    bool contains(std::uint32_t group, std::uint32_t position) const;

private:
    std::vector<std::uint32_t> offsets_;
    std::vector<std::uint32_t> positions_;
};

// Distinct text keys, numbered in the order they were first seen; keys compare by canonical
// equivalence, as every text of the value model does. Each key is held in its canonical form, so a
// probe is brought to that form once (nothing to do for ASCII) and then compared byte by byte.
//
// A copy shares the keys until either adds one: the next version of a set starts from the keys of
// the one before, and a version that brings no new key (at 100,000 rules the hosts alone are
// megabytes) then holds no copy of them. Keys are added only before the keys are first copied.
class TextKeys {
public:
    TextKeys() : table_(std::make_shared<Table>()) {}
    TextKeys(const TextKeys& other) noexcept : table_(other.table_) {}
    TextKeys(TextKeys&& other) noexcept : table_(other.table_), own_(std::exchange(other.own_, false)) {}
    TextKeys& operator=(const TextKeys& other) noexcept {
        table_ = other.table_;
        own_ = false;
        return *this;
    }
    TextKeys& operator=(TextKeys&& other) noexcept {
        table_ = other.table_;
        own_ = std::exchange(other.own_, false);
        return *this;
    }

    // The number of the key, added when no equivalent key is there yet.
    std::uint32_t intern(std::string_view key);
    void reserve(std::size_t keyCount);
    // After the last key: readies suffixesOf.
    void finish();

    std::size_t size() const noexcept { return table_->keys.size(); }

    // The key equivalent to the probe.
    std::optional<std::uint32_t> find(std::string_view probe) const;
    // Whether the text is, byte for byte, the canonical form of the key, and so equivalent to it.
    bool isForm(std::uint32_t key, std::string_view text) const { return formOf(table_->keys[key]) == text; }
    // Appends every key the text ends with, character by character (as hasSuffix).
    void suffixesOf(std::string_view text, std::vector<std::uint32_t>& keys) const;

private:
    struct Key {
        std::uint64_t hash;
        std::uint32_t offset;
        std::uint32_t length;
    };
    struct Table {
        std::string arena;  // the canonical forms, one after the other
        std::vector<Key> keys;
        // Open addressing over keys: number + 1 of a key, 0 for an empty slot; a power of two long.
        std::vector<std::uint32_t> slots;
        // The lengths of the keys whose canonical form is ASCII, ascending: an ASCII text ends
        // with such a key only where its own suffix of that length starts.
        std::vector<std::uint32_t> asciiLengths;
        bool finished = false;  // asciiLengths follows the keys
    };
    static std::uint64_t hashOf(std::string_view form) noexcept;
    std::string_view formOf(const Key& key) const {
        return std::string_view(table_->arena).substr(key.offset, key.length);
    }
    // The key whose canonical form is exactly these bytes.
    std::optional<std::uint32_t> findForm(std::string_view form) const;
    std::uint32_t internForm(std::string_view form);
    void rehash(Table& table, std::size_t slotCount);
    // The table to change: this object's own, copied first when it is shared.
    Table& mine();

    std::shared_ptr<Table> table_;
    bool own_ = true;  // made by this object, not shared by a copy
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
    RuleFiling filing;
    // The candidate groups follow from `filing`, so the next version's tables may be patched.
    bool fromRules = false;

    struct Cursor {
        const std::uint32_t* next;
        const std::uint32_t* end;
    };

    // From the set's tables; or, for a set compiled from rules with distinct ids, the same groups
    // read straight off its rules, without the maps.
    static CandidateLookup build(const CompiledRuleSet& set, bool fromRules);
    // What build(set, true) makes, for a set compiled from rules with distinct ids that are mostly
    // those of the earlier set: the entries of the rules it kept are moved to their new positions
    // and only the new rules are read. Keys of rules that are gone stay until they are most of them.
    static CandidateLookup patched(const CandidateLookup& earlier, std::span<const std::uint32_t> placeOfEarlier,
                                   const CompiledRuleSet& set);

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
    void finish();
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

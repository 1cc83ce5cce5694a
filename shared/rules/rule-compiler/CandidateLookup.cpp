/*
 * Finds which rules of a compiled set could apply to a network flow, without testing them all.
 * Rules are filed as numbered keys for their hosts, suffixes, networks, ports and process values.
 * candidates, leadingCandidates and isCandidate answer from groups that list a rule under its
 * destination keys, while startWalk answers from guard groups that list it under one key at most.
 * build files a whole set; patched reuses an earlier lookup's key numbers for the rules that stay.
 * Both then fill the candidate groups, file the subject values still needed, pick guards and
 * finish, in that order.
 */
#include "rules/rule-compiler/CandidateLookup.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "core-models/FlowDestination.hpp"
#include "foundation/NumberParsing.hpp"
#include "rules/rule-compiler/CompiledRuleSet.hpp"
#include "rules/rule-compiler/OpenAddressing.hpp"
#include "rules/rule-compiler/RulePositionsByID.hpp"

namespace corvagate::detail {
namespace {

// Position 67 is bit 3 of word 1. Neither helper checks the range, so the bits must first be sized
// for the whole set.
void setBit(Bits& bits, std::uint32_t position) { bits[position >> 6] |= std::uint64_t{1} << (position & 63); }
bool testBit(const Bits& bits, std::uint32_t position) { return ((bits[position >> 6] >> (position & 63)) & 1) != 0; }

// Key numbers count up from 0, so zero cannot stand for "none". Test for this value before using
// soleHostGuard as an index.
constexpr std::uint32_t noKey = ~std::uint32_t{0};

// A rule whose exact host at most this many rules are listed under is guarded by it without
// weighing its other values: no other value of a rule is likely to be shared by fewer.
constexpr std::uint32_t fewRules = 8;

// There is no default case, so a compiler that checks switches can point out a new kind. Without a
// case of its own, a text kind would have its keys mixed in with the suffixes.
TextKeys& textKeysOf(CandidateLookup& lookup, KeyKind kind) {
    switch (kind) {
        case KeyKind::host:
            return lookup.hosts.keys;
        case KeyKind::executable:
            return lookup.executables.keys;
        case KeyKind::signingID:
            return lookup.signingIDs.keys;
        case KeyKind::bundleID:
            return lookup.bundleIDs.keys;
        case KeyKind::suffix:
        case KeyKind::network:  // network and port keys are numbers: never asked for here
        case KeyKind::port:
            break;
    }
    return lookup.suffixes.keys;
}

std::size_t keyCountOf(const CandidateLookup& lookup, KeyKind kind) {
    switch (kind) {
        case KeyKind::network:
            return lookup.networks.keys.size();
        case KeyKind::port:
            return lookup.ports.keys.size();
        default:
            // The const_cast saves a second copy of the switch; only size() is called through the
            // reference.
            return textKeysOf(const_cast<CandidateLookup&>(lookup), kind).size();
    }
}

PositionGroups& candidatesOf(CandidateLookup& lookup, KeyKind kind) {
    switch (kind) {
        case KeyKind::host:
            return lookup.hosts.candidates;
        case KeyKind::suffix:
            return lookup.suffixes.candidates;
        case KeyKind::network:
            return lookup.networks.candidates;
        default:  // only destination values are candidate keys
            break;
    }
    return lookup.ports.candidates;
}

PositionGroups& guardsOf(CandidateLookup& lookup, KeyKind kind) {
    switch (kind) {
        case KeyKind::host:
            return lookup.hosts.guards;
        case KeyKind::executable:
            return lookup.executables.guards;
        case KeyKind::signingID:
            return lookup.signingIDs.guards;
        case KeyKind::bundleID:
            return lookup.bundleIDs.guards;
        case KeyKind::network:
            return lookup.networks.guards;
        case KeyKind::suffix:
            return lookup.suffixes.guards;
        case KeyKind::port:
            break;
    }
    return lookup.ports.guards;
}

std::uint32_t sizeAsPosition(std::size_t size) { return static_cast<std::uint32_t>(size); }

// Files the rule after the last one filed, adding the values of its destination selectors to the
// keys; its subject values too unless a host may guard it on its own.
void fileRule(CandidateLookup& lookup, const Rule& rule);
void fileSubjects(CandidateLookup& lookup, const Rule& rule, FiledRule& filed);

void fileRule(CandidateLookup& lookup, const Rule& rule) {
    RuleFiling& filing = lookup.filing;
    FiledRule filed;
    // The rule's keys lie side by side from this index on, so nothing else may be added to
    // destinationKeys until the rule is done.
    filed.firstDestinationKey = sizeAsPosition(filing.destinationKeys.size());
    const auto add = [&filing](KeyKind kind, std::uint32_t key) {
        filing.destinationKeys.push_back(RuleKey{kind, key});
    };
    // Overwritten by each exact host, while firstHost stays at the first. A rule naming host a and
    // then b ends with b's key and a's text, fails the form test below, and has its subjects filed
    // so that all its values can be weighed.
    std::uint32_t lastHost = noKey;
    const Text* firstHost = nullptr;
    for (const RuleDestination& selector : rule.destination) {
        switch (selector.kind()) {
            case RuleDestination::Kind::hostnameExact:
                lastHost = lookup.hosts.keys.intern(selector.text().view());
                add(KeyKind::host, lastHost);
                if (firstHost == nullptr) firstHost = &selector.text();
                filed.indexed = true;
                break;
            case RuleDestination::Kind::hostnameSuffix:
                add(KeyKind::suffix, lookup.suffixes.keys.intern(selector.text().view()));
                filed.indexed = true;
                break;
            case RuleDestination::Kind::hostnameGlob:
                // A glob has no key that a flow could be looked up by, so it is only counted;
                // fileCandidates makes the rule a candidate for every flow with a host.
                ++filed.globs;
                filed.indexed = true;
                break;
            case RuleDestination::Kind::ipCIDR:
                // A network text that does not read matches nothing: it has no key.
                if (const auto network = IPv4CIDR::parse(selector.text().view())) {
                    if (const auto key = lookup.networks.keys.intern(*network)) add(KeyKind::network, *key);
                }
                // Set even when no key came out. In fileCandidates it keeps the rule out of both
                // base sets, so a rule whose only selector is an unreadable network is a candidate
                // for no flow.
                filed.indexed = true;
                break;
            case RuleDestination::Kind::portExact:
                add(KeyKind::port, lookup.ports.keys.intern(selector.port()));
                filed.indexed = true;
                break;
            // These kinds leave `indexed` alone. A rule with nothing but a port range is therefore
            // a candidate for every flow and has to be tested against it.
            case RuleDestination::Kind::portRange:
            case RuleDestination::Kind::transportProtocol:
            case RuleDestination::Kind::direction:
                break;
        }
    }
    // The host the rule is listed under last, when the first it names is written in that key's form.
    if (lastHost != noKey && lookup.hosts.keys.isForm(lastHost, firstHost->view())) {
        filed.soleHostGuard = lastHost;
    } else {
        fileSubjects(lookup, rule, filed);
    }
    // The entry's index is the rule's position in the set, so rules must be filed in the set's
    // order, one entry each.
    filing.rules.push_back(filed);
}

void fileSubjects(CandidateLookup& lookup, const Rule& rule, FiledRule& filed) {
    RuleFiling& filing = lookup.filing;
    filed.firstSubjectKey = sizeAsPosition(filing.subjectKeys.size());
    const auto add = [&filing](KeyKind kind, std::uint32_t key) { filing.subjectKeys.push_back(RuleKey{kind, key}); };
    for (const RuleSubject& selector : rule.subject) {
        switch (selector.kind()) {
            case RuleSubject::Kind::exactExecutable:
                add(KeyKind::executable, lookup.executables.keys.intern(selector.text().view()));
                break;
            case RuleSubject::Kind::signingID:
                add(KeyKind::signingID, lookup.signingIDs.keys.intern(selector.text().view()));
                break;
            case RuleSubject::Kind::bundleID:
                add(KeyKind::bundleID, lookup.bundleIDs.keys.intern(selector.text().view()));
                break;
            // Other kinds add no key. A rule with only such subjects and no destination key ends
            // up in `unguarded`.
            default:
                break;
        }
    }
    // fileWeighedSubjects may file subjects long after the rule itself, so the runs in subjectKeys
    // need not follow rule order; each rule keeps its own start and count.
    filed.subjectKeyCount = sizeAsPosition(filing.subjectKeys.size()) - filed.firstSubjectKey;
    // Set even when no key was added, so that the rule is not filed a second time.
    filed.subjectsFiled = true;
}

// Whether the rule's sole host guard is shared by few enough rules (`hostListings` counts the
// rules listed under each exact host) to guard it without weighing its other values.
bool guardedBySoleHost(const FiledRule& rule, const std::vector<std::uint32_t>& hostListings) {
    // A host listed for 8 rules still qualifies, one listed for 9 does not. The noKey test has to
    // come first, since noKey is no index into hostListings.
    return rule.soleHostGuard != noKey && hostListings[rule.soleHostGuard] <= fewRules;
}

// Files the subject values of the rules that are to be weighed and have none filed yet.
void fileWeighedSubjects(CandidateLookup& lookup, const CompiledRuleSet& set,
                         const std::vector<std::uint32_t>& hostListings) {
    const auto& rules = set.orderedRules();
    for (std::size_t position = 0; position < lookup.filing.rules.size(); ++position) {
        FiledRule& filed = lookup.filing.rules[position];
        // A rule with a single exact host was filed without its subjects. If that host turns out
        // to be shared by too many rules, pickGuards needs the subjects to weigh, so this has to
        // run before it.
        if (!filed.subjectsFiled && !guardedBySoleHost(filed, hostListings)) {
            fileSubjects(lookup, rules[position], filed);
        }
    }
}

// The candidate groups of a set compiled from rules with distinct ids, from where its rules are
// filed: compile lists each rule under every value of its indexed selectors, once per selector.
// `hostListings` counts the rules listed under each exact host.
void fileCandidates(CandidateLookup& lookup, std::vector<std::uint32_t>& hostListings) {
    const RuleFiling& filing = lookup.filing;
    // Rounded up to whole words: 64 rules take one word, 65 take two.
    const std::size_t words = (filing.rules.size() + 63) / 64;
    lookup.withoutHost.assign(words, 0);
    lookup.withHost.assign(words, 0);
    constexpr std::array destinationKinds{KeyKind::host, KeyKind::suffix, KeyKind::network, KeyKind::port};
    // Two passes over the same keys: the first counts how large each group gets, the second places
    // positions into the room set aside. If they saw different keys, one group would run into the
    // next.
    for (const KeyKind kind : destinationKinds) candidatesOf(lookup, kind).startCounting(keyCountOf(lookup, kind));
    for (const RuleKey& key : filing.destinationKeys) candidatesOf(lookup, key.kind).count(key.key);
    for (const KeyKind kind : destinationKinds) candidatesOf(lookup, kind).startPlacing();
    hostListings.assign(lookup.hosts.keys.size(), 0);
    for (std::uint32_t position = 0; position < filing.rules.size(); ++position) {
        const FiledRule& rule = filing.rules[position];
        // A rule with a glob and port 443 lands in withHost alone: it is a candidate for every
        // flow with a host, and for a flow without one only through the port's group.
        if (!rule.indexed) {
            setBit(lookup.withoutHost, position);
            setBit(lookup.withHost, position);
        } else if (rule.globs != 0) {
            setBit(lookup.withHost, position);
        }
        for (const RuleKey& key : filing.destinationKeysOf(position)) {
            candidatesOf(lookup, key.kind).place(key.key, position);
            // Counts listings: a rule that names the same host twice adds two.
            if (key.kind == KeyKind::host) ++hostListings[key.key];
        }
    }
    // The loop above placed positions in ascending order, so the groups need no sorting.
    for (const KeyKind kind : destinationKinds) candidatesOf(lookup, kind).finishPlacing(true);
}

// Picks each rule's guard: of the values it cannot match without, the one the fewest rules carry,
// exact values first on a tie, then the first the rule names. A rule whose sole host guard few
// rules are listed under takes it at once, and its other values are not counted either.
void pickGuards(CandidateLookup& lookup, const std::vector<std::uint32_t>& hostListings) {
    const RuleFiling& filing = lookup.filing;
    // Indexed by the numeric value of KeyKind, so the kinds must run from 0 to keyKindCount - 1
    // without a gap.
    std::array<std::vector<std::uint32_t>, keyKindCount> sharedBy;
    for (std::size_t kind = 0; kind < keyKindCount; ++kind) {
        sharedBy[kind].assign(keyCountOf(lookup, static_cast<KeyKind>(kind)), 0);
    }
    const auto shared = [&sharedBy](const RuleKey& key) -> std::uint32_t& {
        return sharedBy[static_cast<std::size_t>(key.kind)][key.key];
    };
    for (std::size_t position = 0; position < filing.rules.size(); ++position) {
        const FiledRule& rule = filing.rules[position];
        if (guardedBySoleHost(rule, hostListings)) {
            ++sharedBy[static_cast<std::size_t>(KeyKind::host)][rule.soleHostGuard];
            continue;
        }
        for (const RuleKey& key : filing.destinationKeysOf(position)) ++shared(key);
        for (const RuleKey& key : filing.subjectKeysOf(rule)) ++shared(key);
    }

    // Runs twice for each rule, once to count and once to place. sharedBy must not change in
    // between, or a position could be placed in a group that has no room for it.
    const auto guardOf = [&](std::size_t position) -> std::optional<RuleKey> {
        const FiledRule& rule = filing.rules[position];
        if (guardedBySoleHost(rule, hostListings)) return RuleKey{KeyKind::host, rule.soleHostGuard};
        const RuleKey* best = nullptr;
        const auto weigh = [&](std::span<const RuleKey> keys) {
            for (const RuleKey& key : keys) {
                // A later key must be strictly better to replace the best, so the first one named
                // stays on a full tie. With a host shared by 20 rules, a port shared by 300 and a
                // signing ID shared by 3, the signing ID becomes the guard.
                if (best == nullptr || shared(key) < shared(*best) ||
                    (shared(key) == shared(*best) && key.kind < best->kind)) {
                    best = &key;
                }
            }
        };
        weigh(filing.destinationKeysOf(position));
        weigh(filing.subjectKeysOf(rule));
        return best != nullptr ? std::optional<RuleKey>(*best) : std::nullopt;
    };
    for (std::size_t kind = 0; kind < keyKindCount; ++kind) {
        guardsOf(lookup, static_cast<KeyKind>(kind)).startCounting(sharedBy[kind].size());
    }
    for (std::size_t position = 0; position < filing.rules.size(); ++position) {
        if (const auto guard = guardOf(position)) guardsOf(lookup, guard->kind).count(guard->key);
    }
    for (std::size_t kind = 0; kind < keyKindCount; ++kind) guardsOf(lookup, static_cast<KeyKind>(kind)).startPlacing();
    for (std::uint32_t position = 0; position < filing.rules.size(); ++position) {
        if (const auto guard = guardOf(position)) {
            guardsOf(lookup, guard->kind).place(guard->key, position);
        } else {
            // The rule has no key to demand of a flow, so startWalk has to include it every time.
            lookup.unguarded.push_back(position);
        }
    }
    for (std::size_t kind = 0; kind < keyKindCount; ++kind) {
        guardsOf(lookup, static_cast<KeyKind>(kind)).finishPlacing(true);
    }
}

// Whether the keys of rules that are gone outnumber those in use, in some table.
bool mostlyUnused(const CandidateLookup& lookup) {
    std::array<std::vector<bool>, keyKindCount> used;
    std::array<std::size_t, keyKindCount> inUse{};
    for (std::size_t kind = 0; kind < keyKindCount; ++kind) {
        used[kind].assign(keyCountOf(lookup, static_cast<KeyKind>(kind)), false);
    }
    const auto mark = [&](const std::vector<RuleKey>& keys) {
        for (const RuleKey& key : keys) {
            const auto kind = static_cast<std::size_t>(key.kind);
            if (!used[kind][key.key]) {
                used[kind][key.key] = true;
                ++inUse[kind];
            }
        }
    };
    mark(lookup.filing.destinationKeys);
    mark(lookup.filing.subjectKeys);
    for (std::size_t kind = 0; kind < keyKindCount; ++kind) {
        // With 10 keys in use a table may hold 84 before this returns true. The fixed 64 keeps
        // small tables from being rebuilt over a handful of leftover keys.
        if (used[kind].size() > 2 * inUse[kind] + 64) return true;
    }
    return false;
}

// Pure ASCII, eight bytes at a time: this runs on every key and probe.
bool asciiOnly(std::string_view text) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        // Tests the top bit of eight bytes at once; a set bit means a byte of 0x80 or more. The
        // word is read with memcpy because the text need not be aligned.
        if ((word & 0x8080808080808080ULL) != 0) return false;
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    }
    return true;
}

void addCursor(std::span<const std::uint32_t> positions, std::vector<CandidateLookup::Cursor>& cursors) {
    // Empty groups are left out, so each cursor starts with at least one position. The pointers
    // stay good only while the group's storage is unchanged.
    if (!positions.empty()) cursors.push_back({positions.data(), positions.data() + positions.size()});
}

// A process without the value adds no cursor: rules guarded by a signing ID or bundle ID cannot
// match it.
void addGuardCursor(const KeyedPositions<TextKeys>& table, const std::optional<Text>& value,
                    std::vector<CandidateLookup::Cursor>& cursors) {
    if (!value) return;
    if (const auto key = table.keys.find(value->view())) addCursor(table.guards.positions(*key), cursors);
}

}  // namespace

// Adds up the counts so that the entries become places in one shared list, whose length is the
// last sum. All counting must be finished by now, since the list is sized here.
void PositionGroups::startPlacing() {
    for (std::size_t i = 1; i < offsets_.size(); ++i) offsets_[i] += offsets_[i - 1];
    positions_.resize(offsets_.back());
}

// Afterwards group g lies between offsets_[g] and offsets_[g + 1]: groups of 2, 0 and 1 positions
// end with the offsets 0, 2, 2, 3. Pass true only if positions were placed in ascending order,
// because contains and the merge in leadingCandidates rely on sorted groups.
void PositionGroups::finishPlacing(bool inPositionOrder) {
    offsets_.pop_back();  // each group's start has moved up to where the next one starts
    if (inPositionOrder) return;
    for (std::size_t group = 0; group + 1 < offsets_.size(); ++group) {
        const auto begin = positions_.begin() + offsets_[group];
        const auto end = positions_.begin() + offsets_[group + 1];
        if (!std::is_sorted(begin, end)) std::sort(begin, end);
    }
}

// Takes the pairs in any order and sorts within each group. Repeated pairs are kept, so a position
// can occur twice in a group.
void PositionGroups::assign(std::size_t groupCount, const Pairs& pairs) {
    startCounting(groupCount);
    for (const auto& pair : pairs) count(pair.first);
    startPlacing();
    for (const auto& [group, position] : pairs) place(group, position);
    finishPlacing(false);
}

bool PositionGroups::contains(std::uint32_t group, std::uint32_t position) const {
    const auto list = positions(group);
    return std::binary_search(list.begin(), list.end(), position);
}

// The length goes into the seed because the tail is padded with zero bytes: "a" and "a" followed
// by a zero byte would otherwise be hashed from the same input. findForm compares the text too, so
// a collision costs time and not correctness.
std::uint64_t TextKeys::hashOf(std::string_view form) noexcept {
    std::uint64_t hash = 0x9e3779b97f4a7c15ULL ^ form.size();
    std::size_t i = 0;
    for (; i + 8 <= form.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, form.data() + i, 8);
        hash = mixBits(hash ^ word);
    }
    std::uint64_t tail = 0;
    if (i < form.size()) std::memcpy(&tail, form.data() + i, form.size() - i);
    return mixBits(hash ^ tail ^ 0x6a09e667f3bcc909ULL);
}

// ASCII text is taken as its own canonical form and skips the conversion. find has to make the
// same choice, or a key stored here would not be found again.
std::uint32_t TextKeys::intern(std::string_view key) {
    if (asciiOnly(key)) return internForm(key);
    return internForm(canonicalForm(key));
}

// Copy on write. A patched lookup starts from the earlier one's tables, so a table is changed in
// place only while own_ is set and nobody else holds it. Otherwise it is cloned first and the
// other holder keeps its keys as they were. Keys are copied in order, so their numbers stay valid.
TextKeys::Table& TextKeys::mine() {
    if (own_ && table_.use_count() == 1) return *table_;
    // Room for an eighth more, so that the keys a version adds do not double the copy.
    const Table& shared = *table_;
    auto copy = std::make_shared<Table>();
    // Reserving has to come before assigning for the copy to have its spare room. For 800 keys the
    // list below gets room for 904.
    copy->arena.reserve(shared.arena.size() + shared.arena.size() / 8 + 64);
    copy->arena = shared.arena;
    copy->keys.reserve(shared.keys.size() + shared.keys.size() / 8 + 4);
    copy->keys = shared.keys;
    copy->slots = shared.slots;
    copy->asciiLengths = shared.asciiLengths;
    copy->finished = shared.finished;
    table_ = std::move(copy);
    own_ = true;
    return *table_;
}

std::uint32_t TextKeys::internForm(std::string_view form) {
    // Looked up before mine() is called, so interning a known key does not clone a shared table.
    if (const auto found = findForm(form)) return *found;
    Table& table = mine();
    // Keeps the slots at most half full, so a probe loop is sure to reach a free one. It must run
    // before the new key is pushed: rehash enters every key in the list, and the new one is
    // entered by hand below.
    if ((table.keys.size() + 1) * 2 > table.slots.size()) rehash(table, openTableSizeFor(table.keys.size() + 1) * 2);
    const auto number = static_cast<std::uint32_t>(table.keys.size());
    const std::uint64_t hash = hashOf(form);
    table.keys.push_back(
        Key{hash, static_cast<std::uint32_t>(table.arena.size()), static_cast<std::uint32_t>(form.size())});
    table.arena.append(form);
    // asciiLengths may now lack this key's length, until finish rebuilds it.
    table.finished = false;
    // Masking replaces a modulo only when the slot count is a power of two, which openTableSizeFor
    // has to supply.
    const std::size_t mask = table.slots.size() - 1;
    std::size_t slot = static_cast<std::size_t>(hash) & mask;
    while (table.slots[slot] != 0) slot = (slot + 1) & mask;
    // Stored one higher than the number because 0 marks a free slot; readers subtract 1 again.
    table.slots[slot] = number + 1;
    return number;
}

void TextKeys::reserve(std::size_t keyCount) {
    Table& table = mine();
    table.keys.reserve(keyCount);
    if (table.slots.size() < keyCount * 2) rehash(table, openTableSizeFor(keyCount));
}

// Re-enters the keys by their stored hashes without reading their text. They are known to be
// distinct, so the first free slot will do, and their numbers do not change.
void TextKeys::rehash(Table& table, std::size_t slotCount) {
    table.slots.assign(slotCount, 0);
    const std::size_t mask = table.slots.size() - 1;
    for (std::size_t i = 0; i < table.keys.size(); ++i) {
        std::size_t slot = static_cast<std::size_t>(table.keys[i].hash) & mask;
        while (table.slots[slot] != 0) slot = (slot + 1) & mask;
        table.slots[slot] = static_cast<std::uint32_t>(i + 1);
    }
}

std::optional<std::uint32_t> TextKeys::findForm(std::string_view form) const {
    const Table& table = *table_;
    // With no slots the mask below would wrap to all ones and the first probe would read outside
    // the list.
    if (table.slots.empty()) return std::nullopt;
    const std::uint64_t hash = hashOf(form);
    const std::size_t mask = table.slots.size() - 1;
    for (std::size_t slot = static_cast<std::size_t>(hash) & mask; table.slots[slot] != 0; slot = (slot + 1) & mask) {
        const Key& key = table.keys[table.slots[slot] - 1];
        if (key.hash == hash && formOf(key) == form) return table.slots[slot] - 1;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> TextKeys::find(std::string_view probe) const {
    if (table_->keys.empty()) return std::nullopt;
    if (asciiOnly(probe)) return findForm(probe);
    return findForm(canonicalForm(probe));
}

// Adds to `keys` without clearing it. ASCII text needs one lookup per stored length and not one
// test per key: with lengths 4 and 11, "api.example.com" is looked up as ".com" and "example.com".
// finish must have run since the last intern, or new lengths are missed.
void TextKeys::suffixesOf(std::string_view text, std::vector<std::uint32_t>& keys) const {
    const Table& table = *table_;
    if (table.keys.empty()) return;
    if (asciiOnly(text)) {
        for (std::uint32_t length : table.asciiLengths) {
            // The lengths ascend, so all that follow are too long as well.
            if (length > text.size()) break;
            // A length of 0 puts start at the end of the text. substr accepts that, but
            // text[start] must not be read there, hence the upper bound in the next test.
            const std::size_t start = text.size() - length;
            // In ASCII the only character of two units is CR LF: no suffix starts inside it.
            if (start > 0 && start < text.size() && text[start - 1] == '\r' && text[start] == '\n') continue;
            if (const auto key = findForm(text.substr(start))) keys.push_back(*key);
        }
        return;
    }
    // Other text can be equivalent to a key and yet differ from it in bytes, so it cannot be cut
    // at known lengths: every key is tested.
    for (std::uint32_t i = 0; i < table.keys.size(); ++i) {
        if (hasSuffix(text, formOf(table.keys[i]))) keys.push_back(i);
    }
}

void TextKeys::finish() {
    if (table_->finished) return;  // a copy of finished keys, none added since
    Table& table = mine();
    table.asciiLengths.clear();
    for (const Key& key : table.keys) {
        // Forms that are not ASCII cannot end an ASCII text, and suffixesOf uses the lengths for
        // nothing else.
        if (asciiOnly(formOf(key))) table.asciiLengths.push_back(key.length);
    }
    std::sort(table.asciiLengths.begin(), table.asciiLengths.end());
    table.asciiLengths.erase(std::unique(table.asciiLengths.begin(), table.asciiLengths.end()),
                             table.asciiLengths.end());
    table.finished = true;
}

namespace {
std::size_t slotOf(std::uint64_t key, std::size_t mask) { return static_cast<std::size_t>(mixBits(key + 1)) & mask; }
}  // namespace

// Numbers are given out in order of first arrival without gaps, so they can index the groups kept
// beside the keys. A key seen before gets its old number back.
std::uint32_t NumberKeys::intern(std::uint64_t key) {
    if (const auto found = find(key)) return *found;
    if ((keys_.size() + 1) * 2 > slots_.size()) rehash(openTableSizeFor(keys_.size() + 1) * 2);
    const auto number = static_cast<std::uint32_t>(keys_.size());
    keys_.push_back(key);
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = slotOf(key, mask);
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = number + 1;
    return number;
}

void NumberKeys::rehash(std::size_t slotCount) {
    slots_.assign(slotCount, 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        std::size_t slot = slotOf(keys_[i], mask);
        while (slots_[slot] != 0) slot = (slot + 1) & mask;
        slots_[slot] = static_cast<std::uint32_t>(i + 1);
    }
}

std::optional<std::uint32_t> NumberKeys::find(std::uint64_t key) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = slotOf(key, mask); slots_[slot] != 0; slot = (slot + 1) & mask) {
        if (keys_[slots_[slot] - 1] == key) return slots_[slot] - 1;
    }
    return std::nullopt;
}

namespace {
std::uint64_t networkKey(int prefixLength, std::uint32_t address) {
    const std::uint32_t mask = prefixLength == 0 ? 0 : ~std::uint32_t{0} << (32 - prefixLength);
    return (static_cast<std::uint64_t>(prefixLength) << 32) | (address & mask);
}
}  // namespace

std::optional<std::uint32_t> NetworkKeys::intern(const IPv4CIDR::Network& network) {
    // Guards the shifts here and in networkKey. The caller gets no key and lists the rule under no
    // network.
    if (network.prefixLength < 0 || network.prefixLength > 32) return std::nullopt;
    const int length = static_cast<int>(network.prefixLength);
    // 33 lengths are possible, 0 to 32, so 32 bits would not do. A bit stays set when the last
    // rule of that length goes, which costs one more lookup per address.
    prefixLengthsInUse_ |= std::uint64_t{1} << length;
    return keys_.intern(networkKey(length, network.address));
}

void NetworkKeys::containing(std::uint32_t address, std::vector<std::uint32_t>& keys) const {
    for (std::uint64_t lengths = prefixLengthsInUse_; lengths != 0; lengths &= lengths - 1) {
        if (const auto key = keys_.find(networkKey(std::countr_zero(lengths), address))) keys.push_back(*key);
    }
}

FlowKeys::FlowKeys(const FlowContext& flowContext) : context(flowContext) {
    const Text* flowHost = FlowDestination::host(flowContext);
    const auto flowPort = FlowDestination::port(flowContext);
    hasHost = flowHost != nullptr;
    hasPort = flowPort.has_value();
    // Only a view: the text behind flowHost must outlive this object. An absent host reads as
    // empty and an absent port as 0, so hasHost and hasPort must be asked to tell them from real
    // values.
    host = hasHost ? flowHost->view() : std::string_view{};
    port = flowPort.value_or(0);
}

namespace {

// For each rule the last exact host a set's table lists it under, and for each exact host how
// many rules that table lists.
struct Listings {
    std::vector<std::uint32_t> keyOfPosition;
    std::vector<std::uint32_t> rulesUnder;
};

// Files the ids listed under each key of one of the set's tables as candidate groups.
void fileIndex(const RuleIDIndex& index, const RulePositionsByID& byID, const RuleList& rules,
               KeyedPositions<TextKeys>& table, Listings* listings = nullptr) {
    table.keys.reserve(index.size());
    PositionGroups::Pairs pairs;
    for (const auto& [key, ids] : index) {
        const std::uint32_t group = table.keys.intern(key.view());
        // Grown as needed, because the table may already hold hosts interned from the rules and a
        // group's number can lie well beyond the keys visited so far.
        if (listings != nullptr && group >= listings->rulesUnder.size()) listings->rulesUnder.resize(group + 1, 0);
        byID.forEach(ids, rules, [&](std::uint32_t position) {
            pairs.emplace_back(group, position);
            if (listings != nullptr) {
                // Overwritten on each listing, so the last key visited wins.
                listings->keyOfPosition[position] = group;
                ++listings->rulesUnder[group];
            }
        });
    }
    // Waits until all keys are interned, since the number of groups is not known before.
    table.candidates.assign(table.keys.size(), pairs);
}

// The candidate groups from the set's own tables, which need not follow from its rules; so does
// the host that may guard a rule on its own, the last one the table lists it under.
void fileTables(const CompiledRuleSet& set, CandidateLookup& lookup, std::vector<std::uint32_t>& hostListings) {
    const auto& rules = set.orderedRules();
    const RulePositionsByID byID(rules);
    lookup.withoutHost.assign((rules.size() + 63) / 64, 0);
    byID.forEach(set.fallbackRuleIDs(), rules, [&](std::uint32_t position) { setBit(lookup.withoutHost, position); });
    for (std::size_t i = 0; i < rules.size(); ++i) {
        // A rule without destinations is a candidate for every flow, even if the fallback ids do
        // not name it.
        if (rules[i].destination.empty()) setBit(lookup.withoutHost, static_cast<std::uint32_t>(i));
    }
    // Copied once both sources of withoutHost are in, so that withHost contains all of it before
    // the glob rules are added.
    lookup.withHost = lookup.withoutHost;
    byID.forEach(set.hostnameGlobRuleIDs(), rules, [&](std::uint32_t position) { setBit(lookup.withHost, position); });

    Listings listings{std::vector<std::uint32_t>(rules.size(), noKey), {}};
    fileIndex(set.exactHostnameIndex(), byID, rules, lookup.hosts, &listings);
    fileIndex(set.hostnameSuffixIndex(), byID, rules, lookup.suffixes);
    PositionGroups::Pairs pairs;
    for (const auto& [key, ids] : set.ipCIDRIndex()) {
        const auto network = IPv4CIDR::parse(key.view());
        if (!network) continue;
        const auto group = lookup.networks.keys.intern(*network);
        if (!group) continue;
        byID.forEach(ids, rules, [&](std::uint32_t position) { pairs.emplace_back(*group, position); });
    }
    lookup.networks.candidates.assign(lookup.networks.keys.size(), pairs);
    pairs.clear();
    for (const auto& [key, ids] : set.exactPortIndex()) {
        // A flow looks up the plain decimal text of its port, so "0443" or "+443" is never reached.
        const auto port = parseInteger<std::uint16_t>(key.view());
        if (!port || std::to_string(*port) != key.str()) continue;
        const std::uint32_t group = lookup.ports.keys.intern(*port);
        byID.forEach(ids, rules, [&](std::uint32_t position) { pairs.emplace_back(group, position); });
    }
    lookup.ports.candidates.assign(lookup.ports.keys.size(), pairs);

    for (std::size_t position = 0; position < rules.size(); ++position) {
        FiledRule& filed = lookup.filing.rules[position];
        // Discards what fileRule worked out from the rule alone, as the table may list it under
        // another host or none. If it loses its host here and has no subjects filed,
        // fileWeighedSubjects files them.
        filed.soleHostGuard = noKey;
        const std::uint32_t hint = listings.keyOfPosition[position];
        if (hint == noKey) continue;
        const auto& destination = rules[position].destination;
        const auto host = std::find_if(destination.begin(), destination.end(), [](const RuleDestination& d) {
            return d.kind() == RuleDestination::Kind::hostnameExact;
        });
        if (host != destination.end() && lookup.hosts.keys.isForm(hint, host->text().view())) {
            filed.soleHostGuard = hint;
        }
    }
    hostListings = std::move(listings.rulesUnder);
    // Hosts that rules name but the table does not list have key numbers too, and get a count of
    // zero.
    hostListings.resize(lookup.hosts.keys.size(), 0);
}

}  // namespace

// `fromRules` tells whether the set's tables follow from its rules. If so, the candidate groups
// come straight from the filing; if not, they are read from the tables. The flag is kept because
// patched can carry over only the first sort.
CandidateLookup CandidateLookup::build(const CompiledRuleSet& set, bool fromRules) {
    CandidateLookup lookup;
    lookup.fromRules = fromRules;
    const auto& rules = set.orderedRules();
    lookup.filing.rules.reserve(rules.size());
    lookup.filing.destinationKeys.reserve(rules.size() * 2);  // most rules name a value or two
    lookup.hosts.keys.reserve(rules.size());
    for (const Rule& rule : rules) fileRule(lookup, rule);
    std::vector<std::uint32_t> hostListings;
    if (fromRules) {
        fileCandidates(lookup, hostListings);
    } else {
        fileTables(set, lookup, hostListings);
    }
    fileWeighedSubjects(lookup, set, hostListings);
    pickGuards(lookup, hostListings);
    lookup.finish();
    return lookup;
}

// placeOfEarlier gives each earlier rule's new position, or `dropped`. If rules A, B, C become A,
// X, C, it holds 0, dropped, 2, and only X is filed anew. A rule that is given a place must be
// unchanged, because its filed keys are copied without looking at the rule.
CandidateLookup CandidateLookup::patched(const CandidateLookup& earlier, std::span<const std::uint32_t> placeOfEarlier,
                                         const CompiledRuleSet& set) {
    const auto& rules = set.orderedRules();
    if (!earlier.fromRules || placeOfEarlier.size() != earlier.filing.rules.size()) return build(set, true);
    std::vector<std::uint32_t> earlierAt(rules.size(), dropped);
    std::size_t kept = 0;
    for (std::uint32_t at = 0; at < placeOfEarlier.size(); ++at) {
        const std::uint32_t place = placeOfEarlier[at];
        if (place == dropped) continue;
        // A place outside the set, or one taken twice, means the mapping does not fit these rules,
        // so everything is built afresh.
        if (place >= rules.size() || earlierAt[place] != dropped) return build(set, true);
        earlierAt[place] = at;
        ++kept;
    }

    CandidateLookup lookup;
    lookup.fromRules = true;
    // With the keys taken over, their numbers mean the same here, which lets the filed keys of
    // staying rules be copied as they are. The groups are not taken over, since positions may have
    // moved.
    lookup.hosts.keys = earlier.hosts.keys;
    lookup.suffixes.keys = earlier.suffixes.keys;
    lookup.networks.keys = earlier.networks.keys;
    lookup.ports.keys = earlier.ports.keys;
    lookup.executables.keys = earlier.executables.keys;
    lookup.signingIDs.keys = earlier.signingIDs.keys;
    lookup.bundleIDs.keys = earlier.bundleIDs.keys;
    RuleFiling& filing = lookup.filing;
    filing.rules.reserve(rules.size());
    // Cannot wrap: no place is taken twice, so `kept` is at most the number of rules.
    const std::size_t added = rules.size() - kept;
    filing.destinationKeys.reserve(earlier.filing.destinationKeys.size() + added * 2);
    filing.subjectKeys.reserve(earlier.filing.subjectKeys.size() + added * 2);
    for (std::uint32_t position = 0; position < rules.size(); ++position) {
        const std::uint32_t at = earlierAt[position];
        if (at == dropped) {
            fileRule(lookup, rules[position]);
            continue;
        }
        FiledRule rule = earlier.filing.rules[at];
        const auto destinationKeys = earlier.filing.destinationKeysOf(at);
        // Must be read before firstSubjectKey is overwritten below, because it finds the earlier
        // run through that field of the copy.
        const auto subjectKeys = earlier.filing.subjectKeysOf(rule);
        rule.firstDestinationKey = sizeAsPosition(filing.destinationKeys.size());
        rule.firstSubjectKey = sizeAsPosition(filing.subjectKeys.size());
        filing.destinationKeys.insert(filing.destinationKeys.end(), destinationKeys.begin(), destinationKeys.end());
        filing.subjectKeys.insert(filing.subjectKeys.end(), subjectKeys.begin(), subjectKeys.end());
        filing.rules.push_back(rule);
    }
    // Keys of dropped rules stay in the tables, so patch after patch would make them grow; a fresh
    // build sheds them.
    if (mostlyUnused(lookup)) return build(set, true);

    std::vector<std::uint32_t> hostListings;
    fileCandidates(lookup, hostListings);
    fileWeighedSubjects(lookup, set, hostListings);
    pickGuards(lookup, hostListings);
    lookup.finish();
    return lookup;
}

// Only the suffixes are searched by length, so only their keys need finishing.
void CandidateLookup::finish() {
    suffixes.keys.finish();
    countCandidates();
}

// Counts ahead of time what leadingCandidates would otherwise have to count for each flow. It
// needs both base sets and the port groups in their final state.
void CandidateLookup::countCandidates() {
    const auto count = [](const Bits& bits) {
        std::size_t total = 0;
        for (const std::uint64_t word : bits) total += static_cast<std::size_t>(std::popcount(word));
        return total;
    };
    withoutHostCount = count(withoutHost);
    withHostCount = count(withHost);
    portRulesBeyondWithoutHost.assign(ports.keys.size(), 0);
    portRulesBeyondWithHost.assign(ports.keys.size(), 0);
    for (std::uint32_t key = 0; key < ports.keys.size(); ++key) {
        const auto positions = ports.candidates.positions(key);
        for (std::size_t i = 0; i < positions.size(); ++i) {
            // A position is listed twice under one key when its id is: count it once.
            if (i > 0 && positions[i] == positions[i - 1]) continue;
            // For positions 2, 5, 5, 9 with 5 already in the base set, the count comes to 2.
            if (!testBit(withoutHost, positions[i])) ++portRulesBeyondWithoutHost[key];
            if (!testBit(withHost, positions[i])) ++portRulesBeyondWithHost[key];
        }
    }
}

// Clears the lists first, so `found` can be reused from flow to flow. It does not ask hasHost or
// hasPort: callers that need an exact answer check them before using the result.
void CandidateLookup::probe(const FlowKeys& flow, FlowProbe& found) const {
    found.host = hosts.keys.find(flow.host);
    found.suffixes.clear();
    suffixes.keys.suffixesOf(flow.host, found.suffixes);
    found.networks.clear();
    if (networks.keys.size() != 0) {
        if (const auto address = IPv4CIDR::addressValue(flow.host)) networks.keys.containing(*address, found.networks);
    }
    found.port = ports.keys.find(flow.port);
}

Bits CandidateLookup::candidates(const FlowKeys& flow) const {
    // Starts from the rules that are candidates whatever the flow's values are. A rule reached
    // through several keys just sets the same bit again.
    Bits bits = flow.hasHost ? withHost : withoutHost;
    FlowProbe found;
    probe(flow, found);
    const auto mark = [&bits](const PositionGroups& groups, std::uint32_t group) {
        for (std::uint32_t position : groups.positions(group)) setBit(bits, position);
    };
    if (flow.hasHost) {
        if (found.host) mark(hosts.candidates, *found.host);
        for (std::uint32_t key : found.suffixes) mark(suffixes.candidates, key);
        for (std::uint32_t key : found.networks) mark(networks.candidates, key);
    }
    if (flow.hasPort && found.port) mark(ports.candidates, *found.port);
    return bits;
}

// Returns the number of all candidates and puts the first `limit` of them in `leading`, in
// ascending order. With base {0, 7}, port {3, 7} and others {5}, the total is 4 and a limit of 3
// gives 0, 3, 5.
std::size_t CandidateLookup::leadingCandidates(const FlowKeys& flow, std::size_t limit,
                                               std::vector<std::size_t>& leading) const {
    // The candidates are the base, the rules under the flow's port (often thousands, counted at
    // build time) and the few under its host, suffixes and networks, gathered here without those
    // already in the other two.
    thread_local FlowProbe found;
    // Kept per thread so that the buffers' storage is reused; both are emptied before each use.
    thread_local std::vector<std::uint32_t> others;
    probe(flow, found);
    const Bits& base = flow.hasHost ? withHost : withoutHost;
    std::size_t total = flow.hasHost ? withHostCount : withoutHostCount;
    std::span<const std::uint32_t> port;
    if (flow.hasPort && found.port) {
        port = ports.candidates.positions(*found.port);
        total += (flow.hasHost ? portRulesBeyondWithHost : portRulesBeyondWithoutHost)[*found.port];
    }
    others.clear();
    if (flow.hasHost) {
        const auto gather = [&](const PositionGroups& groups, std::uint32_t group) {
            for (const std::uint32_t position : groups.positions(group)) {
                // Leaving out what the base or the port list already has is what makes the three
                // counts add up. The binary search relies on port groups being sorted.
                if (!testBit(base, position) && !std::binary_search(port.begin(), port.end(), position)) {
                    others.push_back(position);
                }
            }
        };
        if (found.host) gather(hosts.candidates, *found.host);
        for (const std::uint32_t key : found.suffixes) gather(suffixes.candidates, key);
        for (const std::uint32_t key : found.networks) gather(networks.candidates, key);
        // A rule can be listed under both a host and a suffix that the flow meets, so duplicates
        // are removed before counting.
        std::sort(others.begin(), others.end());
        others.erase(std::unique(others.begin(), others.end()), others.end());
    }
    total += others.size();

    // The three are ascending: merge them until the limit.
    leading.clear();
    // Larger than any position, so a source that has run out loses to the others in std::min; when
    // it wins, all three are done.
    constexpr std::size_t none = ~std::size_t{0};
    std::size_t word = 0;
    std::uint64_t bits = base.empty() ? 0 : base[0];
    auto nextPort = port.begin();
    auto nextOther = others.cbegin();
    while (leading.size() < limit) {
        while (bits == 0 && word + 1 < base.size()) bits = base[++word];
        const std::size_t fromBase = bits != 0 ? word * 64 + static_cast<std::size_t>(std::countr_zero(bits)) : none;
        const std::size_t fromPort = nextPort != port.end() ? *nextPort : none;
        const std::size_t fromOthers = nextOther != others.cend() ? *nextOther : none;
        const std::size_t next = std::min({fromBase, fromPort, fromOthers});
        if (next == none) break;
        leading.push_back(next);
        // Every source that offered this position has to move past it, or it would be given out
        // again. The port list needs a loop, as it may hold one position twice.
        if (fromBase == next) bits &= bits - 1;
        while (nextPort != port.end() && *nextPort == next) ++nextPort;
        if (fromOthers == next) ++nextOther;
    }
    return total;
}

// Gives the answer that the position's bit in candidates(flow) would give, without building the
// whole set. `found` must come from probe on the same flow.
bool CandidateLookup::isCandidate(std::uint32_t position, const FlowKeys& flow, const FlowProbe& found) const {
    if (testBit(flow.hasHost ? withHost : withoutHost, position)) return true;
    if (flow.hasPort && found.port && ports.candidates.contains(*found.port, position)) return true;
    if (!flow.hasHost) return false;
    if (found.host && hosts.candidates.contains(*found.host, position)) return true;
    const auto listedUnder = [&](const PositionGroups& groups, const std::vector<std::uint32_t>& keys) {
        return std::any_of(keys.begin(), keys.end(), [&](std::uint32_t key) { return groups.contains(key, position); });
    };
    return listedUnder(suffixes.candidates, found.suffixes) || listedUnder(networks.candidates, found.networks);
}

// Collects the lists of rules whose guard this flow meets. pickGuards puts each rule in one guard
// group or in `unguarded`, so no position turns up in two cursors. Meeting the guard is necessary
// but not enough, so the rules still have to be tested. The cursors point into this lookup and
// must not outlive it.
void CandidateLookup::startWalk(const FlowKeys& flow, Scratch& scratch) const {
    FlowProbe& found = scratch.probe;
    std::vector<Cursor>& cursors = scratch.cursors;
    probe(flow, found);
    cursors.clear();
    addCursor(unguarded, cursors);
    if (found.host) addCursor(hosts.guards.positions(*found.host), cursors);
    for (std::uint32_t key : found.suffixes) addCursor(suffixes.guards.positions(key), cursors);
    for (std::uint32_t key : found.networks) addCursor(networks.guards.positions(key), cursors);
    if (found.port) addCursor(ports.guards.positions(*found.port), cursors);
    // Without a matched process, rules guarded by a process value are not visited, since nothing
    // supplies the value they need.
    if (const ProcessNode* node = flow.context.matchedNode()) {
        const ProcessIdentity& identity = node->identity;
        if (const auto key = executables.keys.find(identity.executablePath.view())) {
            addCursor(executables.guards.positions(*key), cursors);
        }
        addGuardCursor(signingIDs, identity.signingID, cursors);
        addGuardCursor(bundleIDs, identity.bundleID, cursors);
    }
}

// Lists the set bits in ascending order: bits 0 and 2 of word 1 give 64 and 66. Counting first
// lets the list be filled without growing.
void positionsOf(const Bits& bits, std::vector<std::size_t>& positions) {
    std::size_t count = 0;
    for (const std::uint64_t w : bits) count += static_cast<std::size_t>(std::popcount(w));
    positions.clear();
    positions.reserve(count);
    for (std::size_t word = 0; word < bits.size(); ++word) {
        for (std::uint64_t w = bits[word]; w != 0; w &= w - 1) {
            positions.push_back(word * 64 + static_cast<std::size_t>(std::countr_zero(w)));
        }
    }
}

}  // namespace corvagate::detail

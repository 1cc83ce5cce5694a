#include "rules/rule-compiler/CandidateLookup.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>

#include "core-models/FlowDestination.hpp"
#include "foundation/NumberParsing.hpp"
#include "rules/rule-compiler/CompiledRuleSet.hpp"
#include "rules/rule-compiler/RulePositionsByID.hpp"

namespace corvagate::detail {
namespace {

void setBit(Bits& bits, std::uint32_t position) { bits[position >> 6] |= std::uint64_t{1} << (position & 63); }
bool testBit(const Bits& bits, std::uint32_t position) { return ((bits[position >> 6] >> (position & 63)) & 1) != 0; }

std::size_t tableSizeFor(std::size_t keys) {
    std::size_t size = 16;
    while (size < keys * 2) size *= 2;
    return size;
}

std::uint64_t mix(std::uint64_t x) {
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 32;
    return x;
}

constexpr std::uint32_t noKey = ~std::uint32_t{0};

// For each rule a key it is listed under, and for each key how many rules it lists. In the
// exact-host table of a set made by compile that is the rule's own host and how many rules share
// it, which spares the guard pick a second look-up of every host.
struct Listings {
    std::vector<std::uint32_t> keyOfPosition;
    std::vector<std::uint32_t> rulesUnder;
};

// Files the ids listed under each key of one of the set's tables as candidate groups.
void fileIndex(const RuleIDIndex& index, const RulePositionsByID& byID, KeyedPositions<TextKeys>& table,
               Listings* listings = nullptr) {
    table.keys.reserve(index.size());
    for (const auto& [key, ids] : index) {
        const std::uint32_t group = table.keys.intern(key.view());
        if (listings != nullptr && group >= listings->rulesUnder.size()) listings->rulesUnder.resize(group + 1, 0);
        byID.forEach(ids, [&](std::uint32_t position) {
            table.candidates.add(group, position);
            if (listings != nullptr) {
                listings->keyOfPosition[position] = group;
                ++listings->rulesUnder[group];
            }
        });
    }
}

// The selector kinds a guard can be taken from, in the order that breaks a tie between two
// values shared by equally many rules: exact values before suffixes and networks before ports.
enum class GuardKind : std::uint8_t { host, executable, signingID, bundleID, network, suffix, port };
constexpr std::size_t guardKindCount = 7;

struct GuardOption {
    GuardKind kind;
    std::uint32_t key;
};

// Picks each rule's guard: of the values it cannot match without, the one the fewest rules carry.
class GuardPicker {
public:
    GuardPicker(CandidateLookup& lookup, std::size_t ruleCount) : lookup_(lookup) {
        firstOption_.reserve(ruleCount + 1);
        options_.reserve(ruleCount * 2);
    }

    // A rule whose exact host at most this many rules share is filed under it without looking
    // further: no other value of a rule is likely to be shared by fewer.
    static constexpr std::uint32_t fewRules = 8;

    void addRule(const Rule& rule, std::uint32_t hostKeyHint, std::uint32_t hostSharedBy) {
        firstOption_.push_back(static_cast<std::uint32_t>(options_.size()));
        if (hostKeyHint != noKey && hostSharedBy <= fewRules) {
            const auto host =
                std::find_if(rule.destination.begin(), rule.destination.end(),
                             [](const RuleDestination& d) { return d.kind() == RuleDestination::Kind::hostnameExact; });
            if (host != rule.destination.end() && lookup_.hosts.keys.isForm(hostKeyHint, host->text().view())) {
                note(GuardKind::host, hostKeyHint);
                return;
            }
        }
        for (const RuleDestination& selector : rule.destination) {
            switch (selector.kind()) {
                case RuleDestination::Kind::hostnameExact:
                    noteText(GuardKind::host, selector.text());
                    break;
                case RuleDestination::Kind::hostnameSuffix:
                    noteText(GuardKind::suffix, selector.text());
                    break;
                case RuleDestination::Kind::ipCIDR:
                    // A network text that does not read matches nothing; it is simply no guard.
                    if (const auto network = IPv4CIDR::parse(selector.text().view())) {
                        if (const auto key = lookup_.networks.keys.intern(*network)) note(GuardKind::network, *key);
                    }
                    break;
                case RuleDestination::Kind::portExact:
                    note(GuardKind::port, lookup_.ports.keys.intern(selector.port()));
                    break;
                default:
                    break;
            }
        }
        for (const RuleSubject& selector : rule.subject) {
            switch (selector.kind()) {
                case RuleSubject::Kind::exactExecutable:
                    noteText(GuardKind::executable, selector.text());
                    break;
                case RuleSubject::Kind::signingID:
                    noteText(GuardKind::signingID, selector.text());
                    break;
                case RuleSubject::Kind::bundleID:
                    noteText(GuardKind::bundleID, selector.text());
                    break;
                default:
                    break;
            }
        }
    }

    void fileRules() {
        firstOption_.push_back(static_cast<std::uint32_t>(options_.size()));
        for (std::uint32_t position = 0; position + 1 < firstOption_.size(); ++position) {
            const GuardOption* best = nullptr;
            for (std::uint32_t i = firstOption_[position]; i < firstOption_[position + 1]; ++i) {
                const GuardOption& option = options_[i];
                if (best == nullptr || sharedBy(option) < sharedBy(*best) ||
                    (sharedBy(option) == sharedBy(*best) && option.kind < best->kind)) {
                    best = &option;
                }
            }
            if (best == nullptr) {
                lookup_.unguarded.push_back(position);
            } else {
                guardsOf(best->kind).add(best->key, position);
            }
        }
    }

private:
    void note(GuardKind kind, std::uint32_t key) {
        auto& counts = counts_[static_cast<std::size_t>(kind)];
        if (key >= counts.size()) counts.resize(key + 1, 0);
        ++counts[key];
        options_.push_back(GuardOption{kind, key});
    }

    void noteText(GuardKind kind, const Text& value) { note(kind, textKeysOf(kind).intern(value.view())); }

    TextKeys& textKeysOf(GuardKind kind) {
        switch (kind) {
            case GuardKind::host:
                return lookup_.hosts.keys;
            case GuardKind::executable:
                return lookup_.executables.keys;
            case GuardKind::signingID:
                return lookup_.signingIDs.keys;
            case GuardKind::bundleID:
                return lookup_.bundleIDs.keys;
            case GuardKind::suffix:
            case GuardKind::network:  // network and port keys are numbers: never asked for here
            case GuardKind::port:
                break;
        }
        return lookup_.suffixes.keys;
    }

    std::uint32_t sharedBy(const GuardOption& option) const {
        return counts_[static_cast<std::size_t>(option.kind)][option.key];
    }

    PositionGroups& guardsOf(GuardKind kind) {
        switch (kind) {
            case GuardKind::host:
                return lookup_.hosts.guards;
            case GuardKind::executable:
                return lookup_.executables.guards;
            case GuardKind::signingID:
                return lookup_.signingIDs.guards;
            case GuardKind::bundleID:
                return lookup_.bundleIDs.guards;
            case GuardKind::network:
                return lookup_.networks.guards;
            case GuardKind::suffix:
                return lookup_.suffixes.guards;
            case GuardKind::port:
                break;
        }
        return lookup_.ports.guards;
    }

    CandidateLookup& lookup_;
    std::vector<GuardOption> options_;
    std::vector<std::uint32_t> firstOption_;  // per rule, then one past the last option
    std::array<std::vector<std::uint32_t>, guardKindCount> counts_;
};

// Pure ASCII, eight bytes at a time: this runs on every key and probe.
bool asciiOnly(std::string_view text) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + i, 8);
        if ((word & 0x8080808080808080ULL) != 0) return false;
    }
    for (; i < text.size(); ++i) {
        if (static_cast<unsigned char>(text[i]) >= 0x80) return false;
    }
    return true;
}

void addCursor(std::span<const std::uint32_t> positions, std::vector<CandidateLookup::Cursor>& cursors) {
    if (!positions.empty()) cursors.push_back({positions.data(), positions.data() + positions.size()});
}

void addGuardCursor(const KeyedPositions<TextKeys>& table, const std::optional<Text>& value,
                    std::vector<CandidateLookup::Cursor>& cursors) {
    if (!value) return;
    if (const auto key = table.keys.find(value->view())) addCursor(table.guards.positions(*key), cursors);
}

}  // namespace

void PositionGroups::finish(std::size_t groupCount) {
    offsets_.assign(groupCount + 1, 0);
    for (const auto& pair : pairs_) ++offsets_[pair.first + 1];
    for (std::size_t i = 0; i < groupCount; ++i) offsets_[i + 1] += offsets_[i];
    positions_.resize(pairs_.size());
    std::vector<std::uint32_t> fill(offsets_.begin(), offsets_.end() - 1);
    for (const auto& [group, position] : pairs_) positions_[fill[group]++] = position;
    // Pairs usually come in position order already; only rules that share an id can upset it.
    for (std::size_t group = 0; group < groupCount; ++group) {
        const auto begin = positions_.begin() + offsets_[group];
        const auto end = positions_.begin() + offsets_[group + 1];
        if (!std::is_sorted(begin, end)) std::sort(begin, end);
    }
    pairs_.clear();
    pairs_.shrink_to_fit();
}

bool PositionGroups::contains(std::uint32_t group, std::uint32_t position) const {
    const auto list = positions(group);
    return std::binary_search(list.begin(), list.end(), position);
}

std::uint64_t TextKeys::hashOf(std::string_view form) noexcept {
    std::uint64_t hash = 0x9e3779b97f4a7c15ULL ^ form.size();
    std::size_t i = 0;
    for (; i + 8 <= form.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, form.data() + i, 8);
        hash = mix(hash ^ word);
    }
    std::uint64_t tail = 0;
    if (i < form.size()) std::memcpy(&tail, form.data() + i, form.size() - i);
    return mix(hash ^ tail ^ 0x6a09e667f3bcc909ULL);
}

std::uint32_t TextKeys::intern(std::string_view key) {
    if (asciiOnly(key)) return internForm(key);
    return internForm(canonicalForm(key));
}

std::uint32_t TextKeys::internForm(std::string_view form) {
    if (const auto found = findForm(form)) return *found;
    if ((keys_.size() + 1) * 2 > slots_.size()) rehash(tableSizeFor(keys_.size() + 1) * 2);
    const auto number = static_cast<std::uint32_t>(keys_.size());
    const std::uint64_t hash = hashOf(form);
    keys_.push_back(Key{hash, static_cast<std::uint32_t>(arena_.size()), static_cast<std::uint32_t>(form.size())});
    arena_.append(form);
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = static_cast<std::size_t>(hash) & mask;
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = number + 1;
    return number;
}

void TextKeys::reserve(std::size_t keyCount) {
    keys_.reserve(keyCount);
    if (slots_.size() < keyCount * 2) rehash(tableSizeFor(keyCount));
}

void TextKeys::rehash(std::size_t slotCount) {
    slots_.assign(slotCount, 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        std::size_t slot = static_cast<std::size_t>(keys_[i].hash) & mask;
        while (slots_[slot] != 0) slot = (slot + 1) & mask;
        slots_[slot] = static_cast<std::uint32_t>(i + 1);
    }
}

std::optional<std::uint32_t> TextKeys::findForm(std::string_view form) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint64_t hash = hashOf(form);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = static_cast<std::size_t>(hash) & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
        const Key& key = keys_[slots_[slot] - 1];
        if (key.hash == hash && formOf(key) == form) return slots_[slot] - 1;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> TextKeys::find(std::string_view probe) const {
    if (keys_.empty()) return std::nullopt;
    if (asciiOnly(probe)) return findForm(probe);
    return findForm(canonicalForm(probe));
}

void TextKeys::suffixesOf(std::string_view text, std::vector<std::uint32_t>& keys) const {
    if (keys_.empty()) return;
    if (asciiOnly(text)) {
        for (std::uint32_t length : asciiLengths_) {
            if (length > text.size()) break;
            const std::size_t start = text.size() - length;
            // In ASCII the only character of two units is CR LF: no suffix starts inside it.
            if (start > 0 && start < text.size() && text[start - 1] == '\r' && text[start] == '\n') continue;
            if (const auto key = findForm(text.substr(start))) keys.push_back(*key);
        }
        return;
    }
    for (std::uint32_t i = 0; i < keys_.size(); ++i) {
        if (hasSuffix(text, formOf(keys_[i]))) keys.push_back(i);
    }
}

void TextKeys::finish() {
    asciiLengths_.clear();
    for (const Key& key : keys_) {
        if (asciiOnly(formOf(key))) asciiLengths_.push_back(key.length);
    }
    std::sort(asciiLengths_.begin(), asciiLengths_.end());
    asciiLengths_.erase(std::unique(asciiLengths_.begin(), asciiLengths_.end()), asciiLengths_.end());
}

namespace {
std::size_t slotOf(std::uint64_t key, std::size_t mask) { return static_cast<std::size_t>(mix(key + 1)) & mask; }
}  // namespace

std::uint32_t NumberKeys::intern(std::uint64_t key) {
    if (const auto found = find(key)) return *found;
    if ((keys_.size() + 1) * 2 > slots_.size()) rehash(tableSizeFor(keys_.size() + 1) * 2);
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
    if (network.prefixLength < 0 || network.prefixLength > 32) return std::nullopt;
    const int length = static_cast<int>(network.prefixLength);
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
    host = hasHost ? flowHost->view() : std::string_view{};
    port = flowPort.value_or(0);
}

namespace {

// The candidate groups of fileTables for a set compiled from rules with distinct ids, read off
// the rules: compile lists each rule under every value of its indexed selectors, once per selector.
void fileRules(const std::vector<Rule>& rules, CandidateLookup& lookup, Listings& hostListings) {
    Bits globs(lookup.withoutHost.size(), 0);
    lookup.hosts.keys.reserve(rules.size());
    for (std::uint32_t position = 0; position < rules.size(); ++position) {
        bool indexed = false;
        for (const RuleDestination& selector : rules[position].destination) {
            switch (selector.kind()) {
                case RuleDestination::Kind::hostnameExact: {
                    const std::uint32_t group = lookup.hosts.keys.intern(selector.text().view());
                    if (group >= hostListings.rulesUnder.size()) hostListings.rulesUnder.resize(group + 1, 0);
                    lookup.hosts.candidates.add(group, position);
                    hostListings.keyOfPosition[position] = group;
                    ++hostListings.rulesUnder[group];
                    indexed = true;
                    break;
                }
                case RuleDestination::Kind::hostnameSuffix:
                    lookup.suffixes.candidates.add(lookup.suffixes.keys.intern(selector.text().view()), position);
                    indexed = true;
                    break;
                case RuleDestination::Kind::hostnameGlob:
                    setBit(globs, position);
                    indexed = true;
                    break;
                case RuleDestination::Kind::ipCIDR:
                    if (const auto network = IPv4CIDR::parse(selector.text().view())) {
                        if (const auto group = lookup.networks.keys.intern(*network)) {
                            lookup.networks.candidates.add(*group, position);
                        }
                    }
                    indexed = true;
                    break;
                case RuleDestination::Kind::portExact:
                    lookup.ports.candidates.add(lookup.ports.keys.intern(selector.port()), position);
                    indexed = true;
                    break;
                case RuleDestination::Kind::portRange:
                case RuleDestination::Kind::transportProtocol:
                case RuleDestination::Kind::direction:
                    break;
            }
        }
        if (!indexed) setBit(lookup.withoutHost, position);
    }
    lookup.withHost = lookup.withoutHost;
    for (std::size_t word = 0; word < globs.size(); ++word) lookup.withHost[word] |= globs[word];
}

// The candidate groups from the set's own tables, which need not follow from its rules.
void fileTables(const CompiledRuleSet& set, CandidateLookup& lookup, Listings& hostListings) {
    const auto& rules = set.orderedRules();
    const RulePositionsByID byID(rules);
    byID.forEach(set.fallbackRuleIDs(), [&](std::uint32_t position) { setBit(lookup.withoutHost, position); });
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (rules[i].destination.empty()) setBit(lookup.withoutHost, static_cast<std::uint32_t>(i));
    }
    lookup.withHost = lookup.withoutHost;
    byID.forEach(set.hostnameGlobRuleIDs(), [&](std::uint32_t position) { setBit(lookup.withHost, position); });

    fileIndex(set.exactHostnameIndex(), byID, lookup.hosts, &hostListings);
    fileIndex(set.hostnameSuffixIndex(), byID, lookup.suffixes);
    for (const auto& [key, ids] : set.ipCIDRIndex()) {
        const auto network = IPv4CIDR::parse(key.view());
        if (!network) continue;
        const auto group = lookup.networks.keys.intern(*network);
        if (!group) continue;
        byID.forEach(ids, [&](std::uint32_t position) { lookup.networks.candidates.add(*group, position); });
    }
    for (const auto& [key, ids] : set.exactPortIndex()) {
        // A flow looks up the plain decimal text of its port, so "0443" or "+443" is never reached.
        const auto port = parseInteger<std::uint16_t>(key.view());
        if (!port || std::to_string(*port) != key.str()) continue;
        const std::uint32_t group = lookup.ports.keys.intern(*port);
        byID.forEach(ids, [&](std::uint32_t position) { lookup.ports.candidates.add(group, position); });
    }
}

}  // namespace

CandidateLookup CandidateLookup::build(const CompiledRuleSet& set, bool fromRules) {
    CandidateLookup lookup;
    const auto& rules = set.orderedRules();
    lookup.withoutHost.assign((rules.size() + 63) / 64, 0);
    Listings hostListings{std::vector<std::uint32_t>(rules.size(), noKey), {}};
    if (fromRules) {
        fileRules(rules, lookup, hostListings);
    } else {
        fileTables(set, lookup, hostListings);
    }

    GuardPicker picker(lookup, rules.size());
    for (std::uint32_t position = 0; position < rules.size(); ++position) {
        const std::uint32_t hint = hostListings.keyOfPosition[position];
        picker.addRule(rules[position], hint, hint == noKey ? 0 : hostListings.rulesUnder[hint]);
    }
    picker.fileRules();

    lookup.suffixes.keys.finish();
    lookup.hosts.finish();
    lookup.suffixes.finish();
    lookup.networks.finish();
    lookup.ports.finish();
    lookup.executables.finish();
    lookup.signingIDs.finish();
    lookup.bundleIDs.finish();
    lookup.countCandidates();
    return lookup;
}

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
            if (!testBit(withoutHost, positions[i])) ++portRulesBeyondWithoutHost[key];
            if (!testBit(withHost, positions[i])) ++portRulesBeyondWithHost[key];
        }
    }
}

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

std::size_t CandidateLookup::leadingCandidates(const FlowKeys& flow, std::size_t limit,
                                               std::vector<std::size_t>& leading) const {
    // The candidates are the base, the rules under the flow's port (often thousands, counted at
    // build time) and the few under its host, suffixes and networks, gathered here without those
    // already in the other two.
    thread_local FlowProbe found;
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
                if (!testBit(base, position) && !std::binary_search(port.begin(), port.end(), position)) {
                    others.push_back(position);
                }
            }
        };
        if (found.host) gather(hosts.candidates, *found.host);
        for (const std::uint32_t key : found.suffixes) gather(suffixes.candidates, key);
        for (const std::uint32_t key : found.networks) gather(networks.candidates, key);
        std::sort(others.begin(), others.end());
        others.erase(std::unique(others.begin(), others.end()), others.end());
    }
    total += others.size();

    // The three are ascending: merge them until the limit.
    leading.clear();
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
        if (fromBase == next) bits &= bits - 1;
        while (nextPort != port.end() && *nextPort == next) ++nextPort;
        if (fromOthers == next) ++nextOther;
    }
    return total;
}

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
    if (flow.context.matchedProcessNode) {
        const ProcessIdentity& identity = flow.context.matchedProcessNode->identity;
        if (const auto key = executables.keys.find(identity.executablePath.view())) {
            addCursor(executables.guards.positions(*key), cursors);
        }
        addGuardCursor(signingIDs, identity.signingID, cursors);
        addGuardCursor(bundleIDs, identity.bundleID, cursors);
    }
}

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

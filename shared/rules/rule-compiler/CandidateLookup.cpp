#include "rules/rule-compiler/CandidateLookup.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <string>

#include "core-models/FlowDestination.hpp"
#include "foundation/NumberParsing.hpp"
#include "rules/rule-compiler/CompiledRuleSet.hpp"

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

// Positions of the ordered rules by id, in an open-addressing table; an id stands for every
// ordered rule that carries it.
class PositionsByID {
public:
    explicit PositionsByID(const std::vector<Rule>& rules) {
        slots_.assign(tableSizeFor(rules.size()), Slot{});
        for (std::size_t i = 0; i < rules.size(); ++i) {
            const Key key = keyOf(rules[i].id);
            std::size_t slot = slotOf(key);
            while (slots_[slot].used) slot = (slot + 1) & (slots_.size() - 1);
            slots_[slot] = Slot{key, static_cast<std::uint32_t>(i), true};
        }
    }

    template <class F>
    void forEach(const std::vector<Uuid>& ids, F&& f) const {
        for (const Uuid& id : ids) {
            const Key key = keyOf(id);
            for (std::size_t slot = slotOf(key); slots_[slot].used; slot = (slot + 1) & (slots_.size() - 1)) {
                if (slots_[slot].key == key) f(slots_[slot].position);
            }
        }
    }

private:
    using Key = std::pair<std::uint64_t, std::uint64_t>;
    struct Slot {
        Key key{};
        std::uint32_t position = 0;
        bool used = false;
    };

    static Key keyOf(const Uuid& id) {
        std::uint64_t high = 0;
        std::uint64_t low = 0;
        for (std::size_t i = 0; i < 8; ++i) {
            high = (high << 8) | id.bytes[i];
            low = (low << 8) | id.bytes[i + 8];
        }
        return {high, low};
    }

    // Ids are mostly random, but not necessarily: mix both halves.
    std::size_t slotOf(const Key& key) const {
        return static_cast<std::size_t>(mix(key.first ^ (key.second * 0x9e3779b97f4a7c15ULL))) & (slots_.size() - 1);
    }

    std::vector<Slot> slots_;
};

void fileIndex(const RuleIDIndex& index, const PositionsByID& byID, KeyedPositions<TextKeys>& table) {
    for (const auto& [key, ids] : index) {
        const std::uint32_t group = table.keys.intern(key.view());
        byID.forEach(ids, [&](std::uint32_t position) { table.groups.add(group, position); });
    }
    table.finish();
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
    explicit GuardPicker(CandidateLookup& lookup) : lookup_(lookup) {}

    void addRule(const Rule& rule) {
        firstOption_.push_back(static_cast<std::uint32_t>(options_.size()));
        for (const RuleDestination& selector : rule.destination) {
            switch (selector.kind()) {
                case RuleDestination::Kind::hostnameExact:
                    note(GuardKind::host, lookup_.hostGuards.keys.intern(selector.text().view()));
                    break;
                case RuleDestination::Kind::hostnameSuffix:
                    note(GuardKind::suffix, lookup_.suffixGuards.keys.intern(selector.text().view()));
                    break;
                case RuleDestination::Kind::ipCIDR:
                    // A network text that does not read matches nothing; it is simply no guard.
                    if (const auto network = IPv4CIDR::parse(selector.text().view())) {
                        if (const auto key = lookup_.networkGuards.keys.intern(*network)) note(GuardKind::network, *key);
                    }
                    break;
                case RuleDestination::Kind::portExact:
                    note(GuardKind::port, lookup_.portGuards.keys.intern(selector.port()));
                    break;
                default:
                    break;
            }
        }
        for (const RuleSubject& selector : rule.subject) {
            switch (selector.kind()) {
                case RuleSubject::Kind::exactExecutable:
                    note(GuardKind::executable, lookup_.executableGuards.keys.intern(selector.text().view()));
                    break;
                case RuleSubject::Kind::signingID:
                    note(GuardKind::signingID, lookup_.signingIDGuards.keys.intern(selector.text().view()));
                    break;
                case RuleSubject::Kind::bundleID:
                    note(GuardKind::bundleID, lookup_.bundleIDGuards.keys.intern(selector.text().view()));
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
                groupsOf(best->kind).add(best->key, position);
            }
        }
        lookup_.hostGuards.finish();
        lookup_.suffixGuards.keys.finish();
        lookup_.suffixGuards.finish();
        lookup_.networkGuards.finish();
        lookup_.portGuards.finish();
        lookup_.executableGuards.finish();
        lookup_.signingIDGuards.finish();
        lookup_.bundleIDGuards.finish();
    }

private:
    void note(GuardKind kind, std::uint32_t key) {
        auto& counts = counts_[static_cast<std::size_t>(kind)];
        if (key >= counts.size()) counts.resize(key + 1, 0);
        ++counts[key];
        options_.push_back(GuardOption{kind, key});
    }

    std::uint32_t sharedBy(const GuardOption& option) const { return counts_[static_cast<std::size_t>(option.kind)][option.key]; }

    PositionGroups& groupsOf(GuardKind kind) {
        switch (kind) {
            case GuardKind::host: return lookup_.hostGuards.groups;
            case GuardKind::executable: return lookup_.executableGuards.groups;
            case GuardKind::signingID: return lookup_.signingIDGuards.groups;
            case GuardKind::bundleID: return lookup_.bundleIDGuards.groups;
            case GuardKind::network: return lookup_.networkGuards.groups;
            case GuardKind::suffix: return lookup_.suffixGuards.groups;
            case GuardKind::port: break;
        }
        return lookup_.portGuards.groups;
    }

    CandidateLookup& lookup_;
    std::vector<GuardOption> options_;
    std::vector<std::uint32_t> firstOption_;  // per rule, then one past the last option
    std::array<std::vector<std::uint32_t>, guardKindCount> counts_;
};

template <class Keys>
void addGroupCursors(const KeyedPositions<Keys>& table, std::uint32_t group, std::vector<CandidateLookup::Cursor>& cursors) {
    const auto positions = table.groups.positions(group);
    if (!positions.empty()) cursors.push_back({positions.data(), positions.data() + positions.size()});
}

template <class Keys>
void addTextCursors(const KeyedPositions<Keys>& table, const std::optional<Text>& value,
                    std::vector<CandidateLookup::Cursor>& cursors) {
    if (!value) return;
    table.keys.anyEqual(value->view(), [&](std::uint32_t group) {
        addGroupCursors(table, group, cursors);
        return false;
    });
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
    if (isAscii(key)) return internForm(key);
    return internForm(canonicalForm(key));
}

std::uint32_t TextKeys::internForm(std::string_view form) {
    if (const auto found = find(form)) return *found;
    if ((keys_.size() + 1) * 2 > slots_.size()) grow();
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

void TextKeys::grow() {
    slots_.assign(slots_.empty() ? 16 : slots_.size() * 2, 0);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = 0; i < keys_.size(); ++i) {
        std::size_t slot = static_cast<std::size_t>(keys_[i].hash) & mask;
        while (slots_[slot] != 0) slot = (slot + 1) & mask;
        slots_[slot] = static_cast<std::uint32_t>(i + 1);
    }
}

std::optional<std::uint32_t> TextKeys::find(std::string_view form) const {
    if (slots_.empty()) return std::nullopt;
    const std::uint64_t hash = hashOf(form);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = static_cast<std::size_t>(hash) & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
        const Key& key = keys_[slots_[slot] - 1];
        if (key.hash == hash && formOf(key) == form) return slots_[slot] - 1;
    }
    return std::nullopt;
}

std::optional<std::uint32_t> TextKeys::findEquivalent(std::string_view probe) const {
    if (isAscii(probe)) return find(probe);
    return find(canonicalForm(probe));
}

void TextKeys::finish() {
    asciiLengths_.clear();
    for (const Key& key : keys_) {
        if (isAscii(formOf(key))) asciiLengths_.push_back(key.length);
    }
    std::sort(asciiLengths_.begin(), asciiLengths_.end());
    asciiLengths_.erase(std::unique(asciiLengths_.begin(), asciiLengths_.end()), asciiLengths_.end());
}

std::size_t NumberKeys::slotOf(std::uint64_t key, std::size_t mask) { return static_cast<std::size_t>(mix(key + 1)) & mask; }

std::uint32_t NumberKeys::intern(std::uint64_t key) {
    if (const auto found = find(key)) return *found;
    if ((keys_.size() + 1) * 2 > slots_.size()) grow();
    const auto number = static_cast<std::uint32_t>(keys_.size());
    keys_.push_back(key);
    const std::size_t mask = slots_.size() - 1;
    std::size_t slot = slotOf(key, mask);
    while (slots_[slot] != 0) slot = (slot + 1) & mask;
    slots_[slot] = number + 1;
    return number;
}

void NumberKeys::grow() {
    slots_.assign(slots_.empty() ? 16 : slots_.size() * 2, 0);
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

std::optional<std::uint32_t> NetworkKeys::intern(const IPv4CIDR::Network& network) {
    if (network.prefixLength < 0 || network.prefixLength > 32) return std::nullopt;
    const int length = static_cast<int>(network.prefixLength);
    const std::uint32_t mask = length == 0 ? 0 : ~std::uint32_t{0} << (32 - length);
    prefixLengthsInUse_ |= std::uint64_t{1} << length;
    return keys_.intern((static_cast<std::uint64_t>(length) << 32) | (network.address & mask));
}

FlowKeys::FlowKeys(const FlowContext& flowContext)
    : context(flowContext),
      host(FlowDestination::host(flowContext)),
      port(FlowDestination::port(flowContext)),
      engineHost(host != nullptr ? host->view() : std::string_view{}),
      enginePort(port.value_or(0)) {}

CandidateLookup CandidateLookup::build(const CompiledRuleSet& set) {
    CandidateLookup lookup;
    const auto& rules = set.orderedRules();
    const PositionsByID byID(rules);
    const std::size_t words = (rules.size() + 63) / 64;

    lookup.withoutHost.assign(words, 0);
    byID.forEach(set.fallbackRuleIDs(), [&](std::uint32_t position) { setBit(lookup.withoutHost, position); });
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (rules[i].destination.empty()) setBit(lookup.withoutHost, static_cast<std::uint32_t>(i));
    }
    lookup.withHost = lookup.withoutHost;
    byID.forEach(set.hostnameGlobRuleIDs(), [&](std::uint32_t position) { setBit(lookup.withHost, position); });

    fileIndex(set.exactHostnameIndex(), byID, lookup.exactHosts);
    fileIndex(set.hostnameSuffixIndex(), byID, lookup.suffixes);
    lookup.suffixes.keys.finish();
    for (const auto& [key, ids] : set.ipCIDRIndex()) {
        const auto network = IPv4CIDR::parse(key.view());
        if (!network) continue;
        const auto group = lookup.networks.keys.intern(*network);
        if (!group) continue;
        byID.forEach(ids, [&](std::uint32_t position) { lookup.networks.groups.add(*group, position); });
    }
    lookup.networks.finish();
    for (const auto& [key, ids] : set.exactPortIndex()) {
        // A flow looks up the plain decimal text of its port, so "0443" or "+443" is never reached.
        const auto port = parseInteger<std::uint16_t>(key.view());
        if (!port || std::to_string(*port) != key.str()) continue;
        const std::uint32_t group = lookup.ports.keys.intern(*port);
        byID.forEach(ids, [&](std::uint32_t position) { lookup.ports.groups.add(group, position); });
    }
    lookup.ports.finish();

    GuardPicker picker(lookup);
    for (const Rule& rule : rules) picker.addRule(rule);
    picker.fileRules();
    return lookup;
}

Bits CandidateLookup::candidates(const FlowKeys& flow) const {
    Bits bits = flow.host != nullptr ? withHost : withoutHost;
    const auto mark = [&bits](const PositionGroups& groups) {
        return [&bits, &groups](std::uint32_t group) {
            for (std::uint32_t position : groups.positions(group)) setBit(bits, position);
            return false;
        };
    };
    if (flow.host != nullptr) {
        const std::string_view h = flow.host->view();
        exactHosts.keys.anyEqual(h, mark(exactHosts.groups));
        suffixes.keys.anySuffixOf(h, mark(suffixes.groups));
        if (networks.keys.size() != 0) {
            if (const auto address = IPv4CIDR::addressValue(h)) networks.keys.anyContaining(*address, mark(networks.groups));
        }
    }
    if (flow.port) {
        if (const auto group = ports.keys.find(*flow.port)) mark(ports.groups)(*group);
    }
    return bits;
}

bool CandidateLookup::isCandidate(std::uint32_t position, const FlowKeys& flow) const {
    if (testBit(flow.host != nullptr ? withHost : withoutHost, position)) return true;
    const auto holds = [position](const PositionGroups& groups) {
        return [position, &groups](std::uint32_t group) { return groups.contains(group, position); };
    };
    if (flow.port) {
        if (const auto group = ports.keys.find(*flow.port); group && ports.groups.contains(*group, position)) return true;
    }
    if (flow.host == nullptr) return false;
    const std::string_view h = flow.host->view();
    if (exactHosts.keys.anyEqual(h, holds(exactHosts.groups))) return true;
    if (suffixes.keys.anySuffixOf(h, holds(suffixes.groups))) return true;
    if (networks.keys.size() == 0) return false;
    const auto address = IPv4CIDR::addressValue(h);
    return address && networks.keys.anyContaining(*address, holds(networks.groups));
}

void CandidateLookup::collectCursors(const FlowKeys& flow, std::vector<Cursor>& cursors) const {
    if (!unguarded.empty()) cursors.push_back({unguarded.data(), unguarded.data() + unguarded.size()});
    const auto add = [&cursors](const auto& table) {
        return [&cursors, &table](std::uint32_t group) {
            addGroupCursors(table, group, cursors);
            return false;
        };
    };
    hostGuards.keys.anyEqual(flow.engineHost, add(hostGuards));
    suffixGuards.keys.anySuffixOf(flow.engineHost, add(suffixGuards));
    if (networkGuards.keys.size() != 0) {
        if (const auto address = IPv4CIDR::addressValue(flow.engineHost)) {
            networkGuards.keys.anyContaining(*address, add(networkGuards));
        }
    }
    if (const auto group = portGuards.keys.find(flow.enginePort)) addGroupCursors(portGuards, *group, cursors);
    if (flow.context.matchedProcessNode) {
        const ProcessIdentity& identity = flow.context.matchedProcessNode->identity;
        executableGuards.keys.anyEqual(identity.executablePath.view(), add(executableGuards));
        addTextCursors(signingIDGuards, identity.signingID, cursors);
        addTextCursors(bundleIDGuards, identity.bundleID, cursors);
    }
}

std::vector<std::size_t> positionsOf(const Bits& bits) {
    std::vector<std::size_t> positions;
    for (std::size_t word = 0; word < bits.size(); ++word) {
        for (std::uint64_t w = bits[word]; w != 0; w &= w - 1) {
            positions.push_back(word * 64 + static_cast<std::size_t>(std::countr_zero(w)));
        }
    }
    return positions;
}

}  // namespace corvagate::detail

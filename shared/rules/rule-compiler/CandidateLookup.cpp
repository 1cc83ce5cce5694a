#include "rules/rule-compiler/CandidateLookup.hpp"

#include <algorithm>
#include <bit>
#include <string>

#include "foundation/NumberParsing.hpp"
#include "rules/rule-compiler/CompiledRuleSet.hpp"
#include "core-models/FlowDestination.hpp"

namespace corvagate::detail {
namespace {

void setBit(Bits& bits, std::uint32_t position) { bits[position >> 6] |= std::uint64_t{1} << (position & 63); }

// Positions of the ordered rules by id, in an open-addressing table; an id stands for every
// ordered rule that carries it.
class PositionsByID {
public:
    explicit PositionsByID(const std::vector<Rule>& rules) {
        std::size_t size = 16;
        while (size < rules.size() * 2) size *= 2;
        slots_.assign(size, Slot{});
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

    std::size_t slotOf(const Key& key) const {
        // Ids are mostly random, but not necessarily: mix both halves.
        std::uint64_t x = key.first ^ (key.second * 0x9e3779b97f4a7c15ULL);
        x ^= x >> 29;
        x *= 0xbf58476d1ce4e5b9ULL;
        x ^= x >> 32;
        return static_cast<std::size_t>(x) & (slots_.size() - 1);
    }

    std::vector<Slot> slots_;
};

void fileIndex(const RuleIDIndex& index, const PositionsByID& byID, TextKeyTable& table) {
    for (const auto& [key, ids] : index) {
        table.beginKey(key.view());
        byID.forEach(ids, [&](std::uint32_t position) { table.addPosition(position); });
    }
    table.finish();
}

// Files the rule under the first selector whose value a look-up can settle; false when it has none.
bool fileRequirement(const Rule& rule, std::uint32_t position, CandidateLookup& lookup) {
    for (const RuleDestination& selector : rule.destination) {
        if (selector.kind() == RuleDestination::Kind::hostnameExact) {
            lookup.requiredHosts.beginKey(selector.text().view());
            lookup.requiredHosts.addPosition(position);
            return true;
        }
    }
    for (const RuleSubject& selector : rule.subject) {
        TextKeyTable* table = nullptr;
        switch (selector.kind()) {
            case RuleSubject::Kind::exactExecutable: table = &lookup.requiredExecutables; break;
            case RuleSubject::Kind::signingID: table = &lookup.requiredSigningIDs; break;
            case RuleSubject::Kind::bundleID: table = &lookup.requiredBundleIDs; break;
            default: break;
        }
        if (table != nullptr) {
            table->beginKey(selector.text().view());
            table->addPosition(position);
            return true;
        }
    }
    for (const RuleDestination& selector : rule.destination) {
        if (selector.kind() == RuleDestination::Kind::portExact) {
            lookup.requiredPorts.add(selector.port(), position);
            return true;
        }
    }
    return false;
}

void markOptional(const TextKeyTable& table, const std::optional<Text>& value, Bits& bits) {
    if (value) table.markEqual(value->view(), bits);
}

}  // namespace

void TextKeyTable::beginKey(std::string_view key) {
    groups_.push_back(Group{canonicalHash(key), static_cast<std::uint32_t>(arena_.size()),
                            static_cast<std::uint32_t>(key.size()), static_cast<std::uint32_t>(positions_.size()), 0});
    arena_.append(key);
}

void TextKeyTable::finish() {
    std::size_t size = 16;
    while (size < groups_.size() * 2) size *= 2;
    slots_.assign(size, 0);
    for (std::size_t i = 0; i < groups_.size(); ++i) {
        std::size_t slot = groups_[i].hash & (size - 1);
        while (slots_[slot] != 0) slot = (slot + 1) & (size - 1);
        slots_[slot] = static_cast<std::uint32_t>(i + 1);
    }
}

void TextKeyTable::markGroup(const Group& group, Bits& bits) const {
    for (std::uint32_t i = 0; i < group.count; ++i) setBit(bits, positions_[group.first + i]);
}

void TextKeyTable::markEqual(std::string_view probe, Bits& bits) const {
    if (groups_.empty()) return;
    const std::size_t hash = canonicalHash(probe);
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t slot = hash & mask; slots_[slot] != 0; slot = (slot + 1) & mask) {
        const Group& group = groups_[slots_[slot] - 1];
        if (group.hash == hash && canonicallyEqual(keyOf(group), probe)) markGroup(group, bits);
    }
}

void TextKeyTable::markSuffixesOf(std::string_view text, Bits& bits) const {
    if (groups_.empty()) return;
    if (isAscii(text)) {
        // A key the text ends with is canonically equal to one of the text's own suffixes that
        // start on a character boundary: in ASCII anywhere but between CR and LF.
        for (std::size_t start = 0; start <= text.size(); ++start) {
            if (start > 0 && start < text.size() && text[start - 1] == '\r' && text[start] == '\n') continue;
            markEqual(text.substr(start), bits);
        }
        return;
    }
    for (const Group& group : groups_) {
        if (hasSuffix(text, keyOf(group))) markGroup(group, bits);
    }
}

void PortTable::finish() { std::sort(entries_.begin(), entries_.end()); }

void PortTable::markEqual(std::uint16_t port, Bits& bits) const {
    auto it = std::lower_bound(entries_.begin(), entries_.end(), std::pair<std::uint16_t, std::uint32_t>{port, 0});
    for (; it != entries_.end() && it->first == port; ++it) setBit(bits, it->second);
}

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
    for (const auto& [key, ids] : set.ipCIDRIndex()) {
        const auto network = IPv4CIDR::parse(key.view());
        if (!network || network->prefixLength < 0 || network->prefixLength > 32) continue;
        std::vector<std::uint32_t> positions;
        byID.forEach(ids, [&](std::uint32_t position) { positions.push_back(position); });
        lookup.networks.emplace_back(*network, std::move(positions));
    }
    for (const auto& [key, ids] : set.exactPortIndex()) {
        // A flow looks up the plain decimal text of its port, so "0443" or "+443" is never reached.
        const auto port = parseInteger<std::uint16_t>(key.view());
        if (!port || std::to_string(*port) != key.str()) continue;
        byID.forEach(ids, [&](std::uint32_t position) { lookup.ports.add(*port, position); });
    }
    lookup.ports.finish();

    lookup.unconstrained.assign(words, 0);
    for (std::size_t i = 0; i < rules.size(); ++i) {
        if (!fileRequirement(rules[i], static_cast<std::uint32_t>(i), lookup)) {
            setBit(lookup.unconstrained, static_cast<std::uint32_t>(i));
        }
    }
    lookup.requiredHosts.finish();
    lookup.requiredExecutables.finish();
    lookup.requiredSigningIDs.finish();
    lookup.requiredBundleIDs.finish();
    lookup.requiredPorts.finish();
    return lookup;
}

Bits CandidateLookup::candidates(const FlowContext& context) const {
    const Text* host = FlowDestination::host(context);
    Bits bits = host != nullptr ? withHost : withoutHost;
    if (host != nullptr) {
        const std::string_view h = host->view();
        exactHosts.markEqual(h, bits);
        suffixes.markSuffixesOf(h, bits);
        if (!networks.empty()) {
            if (const auto address = IPv4CIDR::addressValue(h)) {
                for (const auto& [network, positions] : networks) {
                    if (!network.contains(*address)) continue;
                    for (std::uint32_t position : positions) setBit(bits, position);
                }
            }
        }
    }
    if (const auto port = FlowDestination::port(context); port && !ports.empty()) ports.markEqual(*port, bits);
    return bits;
}

// With the engine's reading of the flow: a missing host is the empty text and a missing port is 0.
Bits CandidateLookup::possibleMatches(const FlowContext& context) const {
    Bits bits = unconstrained;
    const Text* host = FlowDestination::host(context);
    requiredHosts.markEqual(host != nullptr ? host->view() : std::string_view{}, bits);
    if (context.matchedProcessNode) {
        const ProcessIdentity& identity = context.matchedProcessNode->identity;
        requiredExecutables.markEqual(identity.executablePath.view(), bits);
        markOptional(requiredSigningIDs, identity.signingID, bits);
        markOptional(requiredBundleIDs, identity.bundleID, bits);
    }
    if (!requiredPorts.empty()) requiredPorts.markEqual(FlowDestination::port(context).value_or(0), bits);
    return bits;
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

/*
 * Implements the compiled rule set: two ways of building it, its setters, its per-flow queries,
 * and its equality, JSON form and hash. A set is built either from its eleven fields or, through
 * CompilerAccess, from rules already in order. Per-flow queries go to lookup_, which answers with
 * positions in orderedRules_, while the four selector maps sit behind maps() and may be filled on
 * first use. Copies share the maps, the lookup and the table of positions by id, so a change puts
 * a new object in place instead of editing the shared one. A setter that touches rules or tables
 * must store its value before rebuildLookup() runs, because the lookup is derived from the set as
 * it stands then.
 */
#include "rules/rule-compiler/CompiledRuleSet.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "foundation/Hashing.hpp"
#include "rules/rule-compiler/CandidateLookup.hpp"
#include "rules/rule-compiler/RulePositionsByID.hpp"

namespace corvagate {
namespace detail {
namespace {

// Entries are inserted in byte order of their keys, so the sequence does not depend on the hash
// table's iteration order. Sorting pointers avoids copying the values.
template <class V>
Json encodeMap(const std::unordered_map<Text, V>& map) {
    std::vector<const std::pair<const Text, V>*> entries;
    entries.reserve(map.size());
    for (const auto& entry : map) entries.push_back(&entry);
    std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first.str() < b->first.str(); });
    Json object = Json::object();
    for (const auto* entry : entries) object[entry->first.str()] = toJson(entry->second);
    return object;
}

// Two keys with different bytes can still be canonically equivalent and so be one Text key. In
// that case the value read last replaces the earlier one.
template <class V>
std::unordered_map<Text, V> decodeMap(const JsonIn& in) {
    std::unordered_map<Text, V> map;
    for (const std::string& key : in.keys()) map.insert_or_assign(Text(key), in.required(key).template as<V>());
    return map;
}

// Feeds a map into the hash so that equal maps contribute equally whatever their iteration order.
// Each pair gets a hasher of its own, which ties the value to its key, and the results are added:
// entries hashing to 5 and 9 give 14 either way round. The sum is unsigned, so overflow merely
// wraps.
template <class V>
void combineMap(Hasher& hasher, const std::unordered_map<Text, V>& map) {
    std::size_t sum = 0;  // order-independent, as map equality is
    for (const auto& [key, value] : map) {
        Hasher entry;
        entry.combine(key);
        entry.combine(value);
        sum += entry.value();
    }
    hasher.combineRaw(map.size());
    hasher.combineRaw(sum);
}

}  // namespace
}  // namespace detail

// Takes the tables as given, without checking that they agree with the rules. compiledFromRules_
// stays false and positionsByID_ stays null, so a set built this way does not find rules by id,
// even when its ids are distinct.
CompiledRuleSet::CompiledRuleSet(Timestamp generatedAt, std::int64_t schemaVersion, RuleList orderedRules,
                                 std::vector<Uuid> disabledRuleIDs, RuleValidationIssueMap validationIssuesByRuleID,
                                 RuleIDIndex exactHostnameIndex, RuleIDIndex hostnameSuffixIndex,
                                 std::vector<Uuid> hostnameGlobRuleIDs, RuleIDIndex ipCIDRIndex,
                                 RuleIDIndex exactPortIndex, std::vector<Uuid> fallbackRuleIDs)
    : generatedAt_(generatedAt),
      schemaVersion_(schemaVersion),
      orderedRules_(std::move(orderedRules)),
      disabledRuleIDs_(std::move(disabledRuleIDs)),
      validationIssuesByRuleID_(std::move(validationIssuesByRuleID)),
      maps_(std::make_shared<detail::IndexMaps>()),
      hostnameGlobRuleIDs_(std::move(hostnameGlobRuleIDs)),
      fallbackRuleIDs_(std::move(fallbackRuleIDs)) {
    maps_->exactHostname = std::move(exactHostnameIndex);
    maps_->hostnameSuffix = std::move(hostnameSuffixIndex);
    maps_->ipCIDR = std::move(ipCIDRIndex);
    maps_->exactPort = std::move(exactPortIndex);
    // Must come last: the build is handed this set and needs the maps and both id lists in place.
    rebuildLookup();
}

// Builds a set from rules already in precedence order. A null positionsByID is the signal that
// some id repeats; it selects the slower path, where the id lists are made first and the lookup is
// built from them. Otherwise the lookup comes first and the lists are read off it. The earlier
// set, if given, matters only on the second path.
CompiledRuleSet detail::CompilerAccess::fromOrderedRules(RuleList orderedRules, std::vector<Uuid> disabledRuleIDs,
                                                         RuleValidationIssueMap validationIssuesByRuleID,
                                                         std::shared_ptr<const RulePositionsByIDOnce> positionsByID,
                                                         const EarlierSet* earlier) {
    const bool distinctIDs = positionsByID != nullptr;
    CompiledRuleSet set(std::chrono::system_clock::now(), 1, {}, std::move(disabledRuleIDs),
                        std::move(validationIssuesByRuleID), {}, {}, {}, {}, {}, {});
    set.orderedRules_ = std::move(orderedRules);
    // A new holder has an unused once flag, so the first call of maps() will see fromRules and
    // fill the maps from the rules. On a holder whose maps were already asked for, setting
    // fromRules would have no effect.
    set.maps_ = std::make_shared<detail::IndexMaps>();
    set.maps_->fromRules = true;
    // With repeated ids this stays false, which also makes a later compile against this set start
    // from scratch.
    set.compiledFromRules_ = distinctIDs;
    set.positionsByID_ = std::move(positionsByID);
    const auto& rules = set.orderedRules_;
    std::vector<Uuid> globRuleIDs;
    std::vector<Uuid> fallbackRuleIDs;
    if (!distinctIDs) {
        // Where ids repeat, candidates are picked through the lists, so they come first.
        for (const Rule& rule : rules) {
            bool indexed = false;
            for (const RuleDestination& selector : rule.destination) {
                using Kind = RuleDestination::Kind;
                const Kind kind = selector.kind();
                // The id goes in once per glob selector, so a rule with two globs is listed twice,
                // whereas the fallback list below takes a rule at most once. A rule with just a
                // port range, or with no destination at all, ends up as fallback.
                if (kind == Kind::hostnameGlob) globRuleIDs.push_back(rule.id);
                indexed = indexed || kind == Kind::hostnameExact || kind == Kind::hostnameSuffix ||
                          kind == Kind::hostnameGlob || kind == Kind::ipCIDR || kind == Kind::portExact;
            }
            if (!indexed) fallbackRuleIDs.push_back(rule.id);
        }
        set.hostnameGlobRuleIDs_ = std::move(globRuleIDs);
        set.fallbackRuleIDs_ = std::move(fallbackRuleIDs);
        set.rebuildLookup();
        return set;
    }

    // Patching relies on the earlier lookup following entirely from its rules, which no longer
    // holds once a setter has replaced a table or the rules. A moved-from set has no lookup to
    // patch.
    const bool patchable = earlier != nullptr && earlier->set.compiledFromRules_ && earlier->set.lookup_;
    auto lookup = std::make_shared<const CandidateLookup>(
        patchable ? CandidateLookup::patched(*earlier->set.lookup_, earlier->placeOfEarlier, set)
                  : CandidateLookup::build(set, true));
    // Both lists follow from where the rules are filed, without reading every rule again.
    for (std::size_t position = 0; position < lookup->filing.rules.size(); ++position) {
        const FiledRule& filed = lookup->filing.rules[position];
        for (std::uint32_t glob = 0; glob < filed.globs; ++glob) globRuleIDs.push_back(rules[position].id);
        if (!filed.indexed) fallbackRuleIDs.push_back(rules[position].id);
    }
    set.hostnameGlobRuleIDs_ = std::move(globRuleIDs);
    set.fallbackRuleIDs_ = std::move(fallbackRuleIDs);
    set.lookup_ = std::move(lookup);
    return set;
}

// Fills the maps on first use, though the method is const. Copies share the holder and its once
// flag, so when several threads ask first, one does the work and the others wait for it. Whichever
// copy asks first supplies the rules; this is sound because setOrderedRules() detaches a copy from
// the shared holder before changing its rules.
const detail::IndexMaps& CompiledRuleSet::maps() const {
    static const detail::IndexMaps none;  // a moved-from set's
    if (!maps_) return none;
    std::call_once(maps_->made, [this] {
        detail::IndexMaps& maps = *maps_;
        // Maps handed in from outside are already complete.
        if (!maps.fromRules) return;
        maps.exactHostname.reserve(orderedRules_.size());
        for (const Rule& rule : orderedRules_) {
            for (const RuleDestination& selector : rule.destination) {
                using Kind = RuleDestination::Kind;
                switch (selector.kind()) {
                    case Kind::hostnameExact:
                        // Rules are walked in precedence order, so the ids under a key are in that
                        // order too. A rule that names the same value in two selectors is listed
                        // twice under it.
                        maps.exactHostname[selector.text()].push_back(rule.id);
                        break;
                    case Kind::hostnameSuffix:
                        maps.hostnameSuffix[selector.text()].push_back(rule.id);
                        break;
                    case Kind::ipCIDR:
                        maps.ipCIDR[selector.text()].push_back(rule.id);
                        break;
                    case Kind::portExact:
                        // Ports share the text-keyed map type, so port 443 is filed under "443".
                        maps.exactPort[Text(std::to_string(selector.port()))].push_back(rule.id);
                        break;
                    // Globs have their own id list, and the other three kinds have no table. The
                    // cases are spelled out without a default so that a compiler warning about
                    // unhandled enumerators points here when a kind is added.
                    case Kind::hostnameGlob:
                    case Kind::portRange:
                    case Kind::transportProtocol:
                    case Kind::direction:
                        break;
                }
            }
        }
    });
    return *maps_;
}

const RuleIDIndex& CompiledRuleSet::exactHostnameIndex() const { return maps().exactHostname; }
const RuleIDIndex& CompiledRuleSet::hostnameSuffixIndex() const { return maps().hostnameSuffix; }
const RuleIDIndex& CompiledRuleSet::ipCIDRIndex() const { return maps().ipCIDR; }
const RuleIDIndex& CompiledRuleSet::exactPortIndex() const { return maps().exactPort; }

// Gives this set a holder of its own. Asking maps() first forces maps that are still pending to be
// made from the current rules. The contents are copied, not moved, because other copies of the set
// may still read the old holder.
void CompiledRuleSet::keepMaps() {
    const detail::IndexMaps& current = maps();
    auto kept = std::make_shared<detail::IndexMaps>();
    kept->exactHostname = current.exactHostname;
    kept->hostnameSuffix = current.hostnameSuffix;
    kept->ipCIDR = current.ipCIDR;
    kept->exactPort = current.exactPort;
    maps_ = std::move(kept);
    // From here on the maps may differ from what the rules would give, so the lookup must no
    // longer be built or patched as if they followed from them.
    compiledFromRules_ = false;
}

// The member pointer picks which of the four maps to replace. keepMaps() has to run before the
// write, since the old holder may be shared with copies that must keep their value.
void CompiledRuleSet::setMap(RuleIDIndex detail::IndexMaps::*map, RuleIDIndex value) {
    keepMaps();
    (*maps_).*map = std::move(value);
    rebuildLookup();
}

// Swaps in a new table and leaves the old one to any copies that still hold it. compiledFromRules_
// is passed on to the build, so setters clear it before calling this.
void CompiledRuleSet::rebuildLookup() {
    // Positions are held as 32-bit numbers: four billion rules would not fit in memory anyway.
    lookup_ =
        std::make_shared<const detail::CandidateLookup>(detail::CandidateLookup::build(*this, compiledFromRules_));
}

void CompiledRuleSet::setOrderedRules(RuleList value) {
    // Maps not yet made would otherwise be made later from the new rules. Replacing the rules
    // leaves the maps and both id lists as they were; just the positions are worked out again.
    if (maps_ && maps_->fromRules) keepMaps();
    compiledFromRules_ = false;
    // The table holds positions in the old list, so look-ups by id stop working for this set.
    positionsByID_.reset();
    orderedRules_ = std::move(value);
    rebuildLookup();
}
void CompiledRuleSet::setExactHostnameIndex(RuleIDIndex value) {
    setMap(&detail::IndexMaps::exactHostname, std::move(value));
}
void CompiledRuleSet::setHostnameSuffixIndex(RuleIDIndex value) {
    setMap(&detail::IndexMaps::hostnameSuffix, std::move(value));
}
// The maps need no copy here: the rules stay the same, so maps still pending will come out the
// same later.
void CompiledRuleSet::setHostnameGlobRuleIDs(std::vector<Uuid> value) {
    compiledFromRules_ = false;
    hostnameGlobRuleIDs_ = std::move(value);
    rebuildLookup();
}
void CompiledRuleSet::setIPCIDRIndex(RuleIDIndex value) { setMap(&detail::IndexMaps::ipCIDR, std::move(value)); }
void CompiledRuleSet::setExactPortIndex(RuleIDIndex value) { setMap(&detail::IndexMaps::exactPort, std::move(value)); }
void CompiledRuleSet::setFallbackRuleIDs(std::vector<Uuid> value) {
    compiledFromRules_ = false;
    fallbackRuleIDs_ = std::move(value);
    rebuildLookup();
}

std::vector<std::size_t> CompiledRuleSet::candidateRuleIndices(const FlowContext& context) const {
    std::vector<std::size_t> positions;
    candidateRuleIndices(context, positions);
    return positions;
}

void CompiledRuleSet::candidateRuleIndices(const FlowContext& context, std::vector<std::size_t>& positions) const {
    positions.clear();
    if (!lookup_) return;  // only a moved-from set has no tables
    detail::positionsOf(lookup_->candidates(detail::FlowKeys(context)), positions);
}

// The return value is the total number of candidates, which can exceed the number of positions
// written. With 1000 candidates and a limit of 3, it returns 1000 and writes 3.
std::size_t CompiledRuleSet::leadingCandidateRuleIndices(const FlowContext& context, std::size_t limit,
                                                         std::vector<std::size_t>& positions) const {
    positions.clear();
    if (!lookup_) return 0;
    return lookup_->leadingCandidates(detail::FlowKeys(context), limit, positions);
}

// The lookup works with positions alone, so the lambda turns each one into its rule for the test.
// The returned pointer refers into this set's rules and must not be used after the set is changed
// or destroyed.
const Rule* CompiledRuleSet::firstMatchingCandidate(const FlowContext& context, RuleTest matches) const {
    if (!lookup_) return nullptr;
    const auto position =
        lookup_->firstMatch(detail::FlowKeys(context), [&](std::uint32_t p) { return matches(orderedRules_[p]); });
    return position ? &orderedRules_[*position] : nullptr;
}

std::vector<Rule> CompiledRuleSet::candidateRules(const FlowContext& context) const {
    std::vector<Rule> candidates;
    const auto positions = candidateRuleIndices(context);
    candidates.reserve(positions.size());
    for (std::size_t position : positions) candidates.push_back(orderedRules_[position]);
    return candidates;
}

// The table is handed the rules on each call because it does not come with the set's list; they
// must be the rules it was made for, which is why setOrderedRules() drops it. The pointer is to be
// used only while the set keeps its table.
const detail::RulePositionsByID* detail::CompilerAccess::positionsByID(const CompiledRuleSet& set) {
    return set.positionsByID_ ? &set.positionsByID_->of(set.orderedRules_) : nullptr;
}

const Rule* CompiledRuleSet::orderedRuleWithID(const Uuid& id) const {
    const detail::RulePositionsByID* positions = detail::CompilerAccess::positionsByID(*this);
    if (!positions) return nullptr;
    const auto position = positions->first(id, orderedRules_);
    return position ? &orderedRules_[*position] : nullptr;
}

std::vector<RuleValidationIssue> CompiledRuleSet::validationIssues(const Uuid& ruleID) const {
    // The key must be formed exactly as compile forms it when recording issues, from the id's
    // string().
    const auto it = validationIssuesByRuleID_.find(Text(ruleID.string()));
    return it == validationIssuesByRuleID_.end() ? std::vector<RuleValidationIssue>{} : it->second;
}

// Comparing can make the maps of both sets, but the cheaper fields come first and a difference
// there ends the comparison early. The lookup, the table by id and compiledFromRules_ are left
// out, so a set built from its fields can equal a compiled one. Id lists must agree in order,
// including those inside the maps.
bool operator==(const CompiledRuleSet& a, const CompiledRuleSet& b) {
    return a.generatedAt_ == b.generatedAt_ && a.schemaVersion_ == b.schemaVersion_ &&
           a.orderedRules_ == b.orderedRules_ && a.disabledRuleIDs_ == b.disabledRuleIDs_ &&
           a.validationIssuesByRuleID_ == b.validationIssuesByRuleID_ &&
           a.exactHostnameIndex() == b.exactHostnameIndex() && a.hostnameSuffixIndex() == b.hostnameSuffixIndex() &&
           a.hostnameGlobRuleIDs_ == b.hostnameGlobRuleIDs_ && a.ipCIDRIndex() == b.ipCIDRIndex() &&
           a.exactPortIndex() == b.exactPortIndex() && a.fallbackRuleIDs_ == b.fallbackRuleIDs_;
}

Json JsonCoder<CompiledRuleSet>::encode(const CompiledRuleSet& value) {
    Json object = Json::object();
    object["generatedAt"] = toJson(value.generatedAt());
    object["schemaVersion"] = toJson(value.schemaVersion());
    object["orderedRules"] = toJson(value.orderedRules());
    object["disabledRuleIDs"] = toJson(value.disabledRuleIDs());
    object["validationIssuesByRuleID"] = detail::encodeMap(value.validationIssuesByRuleID());
    // Asking for this map makes all four if they are still pending, so writing a compiled set
    // costs a pass over its rules the first time.
    object["exactHostnameIndex"] = detail::encodeMap(value.exactHostnameIndex());
    object["hostnameSuffixIndex"] = detail::encodeMap(value.hostnameSuffixIndex());
    object["hostnameGlobRuleIDs"] = toJson(value.hostnameGlobRuleIDs());
    object["ipCIDRIndex"] = detail::encodeMap(value.ipCIDRIndex());
    object["exactPortIndex"] = detail::encodeMap(value.exactPortIndex());
    object["fallbackRuleIDs"] = toJson(value.fallbackRuleIDs());
    return object;
}

// Goes through the public constructor, so the lookup is rebuilt from the tables as read. The
// result does not count as compiled from rules: compiling against it as the previous version does
// a full compile, and orderedRuleWithID() returns null.
CompiledRuleSet JsonCoder<CompiledRuleSet>::decode(const JsonIn& in) {
    auto generatedAt = in.get<Timestamp>("generatedAt");
    auto schemaVersion = in.get<std::int64_t>("schemaVersion");
    auto orderedRules = in.get<RuleList>("orderedRules");
    auto disabledRuleIDs = in.get<std::vector<Uuid>>("disabledRuleIDs");
    auto issues = detail::decodeMap<std::vector<RuleValidationIssue>>(in.required("validationIssuesByRuleID"));
    auto exactHostnameIndex = detail::decodeMap<std::vector<Uuid>>(in.required("exactHostnameIndex"));
    auto hostnameSuffixIndex = detail::decodeMap<std::vector<Uuid>>(in.required("hostnameSuffixIndex"));
    auto hostnameGlobRuleIDs = in.get<std::vector<Uuid>>("hostnameGlobRuleIDs");
    auto ipCIDRIndex = detail::decodeMap<std::vector<Uuid>>(in.required("ipCIDRIndex"));
    auto exactPortIndex = detail::decodeMap<std::vector<Uuid>>(in.required("exactPortIndex"));
    auto fallbackRuleIDs = in.get<std::vector<Uuid>>("fallbackRuleIDs");
    return CompiledRuleSet(generatedAt, schemaVersion, std::move(orderedRules), std::move(disabledRuleIDs),
                           std::move(issues), std::move(exactHostnameIndex), std::move(hostnameSuffixIndex),
                           std::move(hostnameGlobRuleIDs), std::move(ipCIDRIndex), std::move(exactPortIndex),
                           std::move(fallbackRuleIDs));
}

}  // namespace corvagate

// Covers the same eleven fields as equality, so equal sets hash alike. A field that equality
// ignores must not be added here. Maps go through combineMap because equal maps may iterate in
// different orders, while the lists are hashed in sequence.
std::size_t std::hash<corvagate::CompiledRuleSet>::operator()(const corvagate::CompiledRuleSet& value) const {
    corvagate::Hasher hasher;
    hasher.combineRaw(static_cast<std::size_t>(value.generatedAt().time_since_epoch().count()));
    hasher.combine(value.schemaVersion());
    hasher.combine(value.orderedRules());
    hasher.combine(value.disabledRuleIDs());
    corvagate::detail::combineMap(hasher, value.validationIssuesByRuleID());
    corvagate::detail::combineMap(hasher, value.exactHostnameIndex());
    corvagate::detail::combineMap(hasher, value.hostnameSuffixIndex());
    hasher.combine(value.hostnameGlobRuleIDs());
    corvagate::detail::combineMap(hasher, value.ipCIDRIndex());
    corvagate::detail::combineMap(hasher, value.exactPortIndex());
    hasher.combine(value.fallbackRuleIDs());
    return hasher.value();
}

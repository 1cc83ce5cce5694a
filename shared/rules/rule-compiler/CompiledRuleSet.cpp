#include "rules/rule-compiler/CompiledRuleSet.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "foundation/Hashing.hpp"
#include "rules/rule-compiler/CandidateLookup.hpp"

namespace corvagate {
namespace detail {
namespace {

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

template <class V>
std::unordered_map<Text, V> decodeMap(const JsonIn& in) {
    std::unordered_map<Text, V> map;
    for (const std::string& key : in.keys()) map.insert_or_assign(Text(key), in.required(key).template as<V>());
    return map;
}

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

CompiledRuleSet::CompiledRuleSet(Timestamp generatedAt, std::int64_t schemaVersion, std::vector<Rule> orderedRules,
                                 std::vector<Uuid> disabledRuleIDs, RuleValidationIssueMap validationIssuesByRuleID,
                                 RuleIDIndex exactHostnameIndex, RuleIDIndex hostnameSuffixIndex,
                                 std::vector<Uuid> hostnameGlobRuleIDs, RuleIDIndex ipCIDRIndex,
                                 RuleIDIndex exactPortIndex, std::vector<Uuid> fallbackRuleIDs)
    : generatedAt_(generatedAt),
      schemaVersion_(schemaVersion),
      orderedRules_(std::move(orderedRules)),
      disabledRuleIDs_(std::move(disabledRuleIDs)),
      validationIssuesByRuleID_(std::move(validationIssuesByRuleID)),
      exactHostnameIndex_(std::move(exactHostnameIndex)),
      hostnameSuffixIndex_(std::move(hostnameSuffixIndex)),
      hostnameGlobRuleIDs_(std::move(hostnameGlobRuleIDs)),
      ipCIDRIndex_(std::move(ipCIDRIndex)),
      exactPortIndex_(std::move(exactPortIndex)),
      fallbackRuleIDs_(std::move(fallbackRuleIDs)) {
    rebuildLookup();
}

void CompiledRuleSet::rebuildLookup() {
    // Positions are held as 32-bit numbers: four billion rules would not fit in memory anyway.
    lookup_ = std::make_shared<const detail::CandidateLookup>(detail::CandidateLookup::build(*this));
}

void CompiledRuleSet::setOrderedRules(std::vector<Rule> value) {
    orderedRules_ = std::move(value);
    rebuildLookup();
}
void CompiledRuleSet::setExactHostnameIndex(RuleIDIndex value) {
    exactHostnameIndex_ = std::move(value);
    rebuildLookup();
}
void CompiledRuleSet::setHostnameSuffixIndex(RuleIDIndex value) {
    hostnameSuffixIndex_ = std::move(value);
    rebuildLookup();
}
void CompiledRuleSet::setHostnameGlobRuleIDs(std::vector<Uuid> value) {
    hostnameGlobRuleIDs_ = std::move(value);
    rebuildLookup();
}
void CompiledRuleSet::setIPCIDRIndex(RuleIDIndex value) {
    ipCIDRIndex_ = std::move(value);
    rebuildLookup();
}
void CompiledRuleSet::setExactPortIndex(RuleIDIndex value) {
    exactPortIndex_ = std::move(value);
    rebuildLookup();
}
void CompiledRuleSet::setFallbackRuleIDs(std::vector<Uuid> value) {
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

std::size_t CompiledRuleSet::leadingCandidateRuleIndices(const FlowContext& context, std::size_t limit,
                                                         std::vector<std::size_t>& positions) const {
    positions.clear();
    if (!lookup_) return 0;
    return lookup_->leadingCandidates(detail::FlowKeys(context), limit, positions);
}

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

std::vector<RuleValidationIssue> CompiledRuleSet::validationIssues(const Uuid& ruleID) const {
    const auto it = validationIssuesByRuleID_.find(Text(ruleID.string()));
    return it == validationIssuesByRuleID_.end() ? std::vector<RuleValidationIssue>{} : it->second;
}

bool operator==(const CompiledRuleSet& a, const CompiledRuleSet& b) {
    return a.generatedAt_ == b.generatedAt_ && a.schemaVersion_ == b.schemaVersion_ &&
           a.orderedRules_ == b.orderedRules_ && a.disabledRuleIDs_ == b.disabledRuleIDs_ &&
           a.validationIssuesByRuleID_ == b.validationIssuesByRuleID_ &&
           a.exactHostnameIndex_ == b.exactHostnameIndex_ && a.hostnameSuffixIndex_ == b.hostnameSuffixIndex_ &&
           a.hostnameGlobRuleIDs_ == b.hostnameGlobRuleIDs_ && a.ipCIDRIndex_ == b.ipCIDRIndex_ &&
           a.exactPortIndex_ == b.exactPortIndex_ && a.fallbackRuleIDs_ == b.fallbackRuleIDs_;
}

Json JsonCoder<CompiledRuleSet>::encode(const CompiledRuleSet& value) {
    Json object = Json::object();
    object["generatedAt"] = toJson(value.generatedAt());
    object["schemaVersion"] = toJson(value.schemaVersion());
    object["orderedRules"] = toJson(value.orderedRules());
    object["disabledRuleIDs"] = toJson(value.disabledRuleIDs());
    object["validationIssuesByRuleID"] = detail::encodeMap(value.validationIssuesByRuleID());
    object["exactHostnameIndex"] = detail::encodeMap(value.exactHostnameIndex());
    object["hostnameSuffixIndex"] = detail::encodeMap(value.hostnameSuffixIndex());
    object["hostnameGlobRuleIDs"] = toJson(value.hostnameGlobRuleIDs());
    object["ipCIDRIndex"] = detail::encodeMap(value.ipCIDRIndex());
    object["exactPortIndex"] = detail::encodeMap(value.exactPortIndex());
    object["fallbackRuleIDs"] = toJson(value.fallbackRuleIDs());
    return object;
}

CompiledRuleSet JsonCoder<CompiledRuleSet>::decode(const JsonIn& in) {
    auto generatedAt = in.get<Timestamp>("generatedAt");
    auto schemaVersion = in.get<std::int64_t>("schemaVersion");
    auto orderedRules = in.get<std::vector<Rule>>("orderedRules");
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

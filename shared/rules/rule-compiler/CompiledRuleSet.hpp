#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <vector>

#include "core-models/FlowContext.hpp"
#include "core-models/Rule.hpp"
#include "core-models/RuleList.hpp"
#include "foundation/Dates.hpp"
#include "foundation/Json.hpp"
#include "foundation/Text.hpp"
#include "foundation/Uuid.hpp"
#include "rules/rule-dsl/RuleValidationIssue.hpp"

namespace corvagate {

// Index keys are selector values exactly as written; like every text of the value model they are
// compared by canonical equivalence, so equivalent spellings share one key.
using RuleIDIndex = std::unordered_map<Text, std::vector<Uuid>>;
using RuleValidationIssueMap = std::unordered_map<Text, std::vector<RuleValidationIssue>>;

namespace detail {
struct CandidateLookup;
struct IndexMaps;
struct CompilerAccess;
class RulePositionsByID;
class RulePositionsByIDOnce;
}  // namespace detail

// The rules of one compilation that can decide flows, in precedence order, with lookup tables
// that let one flow skip the rules that cannot concern its destination. A plain value, made by
// RuleCompiler::compile.
//
// The eleven fields are reached through getters and setters rather than as public members: the
// candidate pick works from position tables derived from them, and the setters keep those tables
// in step. Copies share the derived tables, which are immutable, so a set may be read from any
// number of threads at once. The four maps of a compiled set are made from its rules only when
// first asked for: deciding flows needs none of them.
class CompiledRuleSet {
public:
    CompiledRuleSet(Timestamp generatedAt, std::int64_t schemaVersion, RuleList orderedRules,
                    std::vector<Uuid> disabledRuleIDs, RuleValidationIssueMap validationIssuesByRuleID,
                    RuleIDIndex exactHostnameIndex, RuleIDIndex hostnameSuffixIndex,
                    std::vector<Uuid> hostnameGlobRuleIDs, RuleIDIndex ipCIDRIndex, RuleIDIndex exactPortIndex,
                    std::vector<Uuid> fallbackRuleIDs);

    // When compilation finished; plays no part in any decision.
    Timestamp generatedAt() const noexcept { return generatedAt_; }
    std::int64_t schemaVersion() const noexcept { return schemaVersion_; }
    // Every enabled rule without validation issues, in precedence order.
    const RuleList& orderedRules() const noexcept { return orderedRules_; }
    // Ids of the disabled rules, in input order.
    const std::vector<Uuid>& disabledRuleIDs() const noexcept { return disabledRuleIDs_; }
    // Issues of the enabled rules that have any, under the id's upper-case text.
    const RuleValidationIssueMap& validationIssuesByRuleID() const noexcept { return validationIssuesByRuleID_; }
    // hostnameExact value -> ids, in precedence order, once per selector.
    const RuleIDIndex& exactHostnameIndex() const;
    // hostnameSuffix value -> ids.
    const RuleIDIndex& hostnameSuffixIndex() const;
    // The id of a rule once for each hostnameGlob selector it carries.
    const std::vector<Uuid>& hostnameGlobRuleIDs() const noexcept { return hostnameGlobRuleIDs_; }
    // ipCIDR value -> ids.
    const RuleIDIndex& ipCIDRIndex() const;
    // portExact port as decimal text ("443") -> ids.
    const RuleIDIndex& exactPortIndex() const;
    // Ids of the rules with none of the five indexed selector kinds: candidates for every flow.
    const std::vector<Uuid>& fallbackRuleIDs() const noexcept { return fallbackRuleIDs_; }

    void setGeneratedAt(Timestamp value) { generatedAt_ = value; }
    void setSchemaVersion(std::int64_t value) { schemaVersion_ = value; }
    void setOrderedRules(RuleList value);
    void setDisabledRuleIDs(std::vector<Uuid> value) { disabledRuleIDs_ = std::move(value); }
    void setValidationIssuesByRuleID(RuleValidationIssueMap value) { validationIssuesByRuleID_ = std::move(value); }
    void setExactHostnameIndex(RuleIDIndex value);
    void setHostnameSuffixIndex(RuleIDIndex value);
    void setHostnameGlobRuleIDs(std::vector<Uuid> value);
    void setIPCIDRIndex(RuleIDIndex value);
    void setExactPortIndex(RuleIDIndex value);
    void setFallbackRuleIDs(std::vector<Uuid> value);

    // The rules of orderedRules() that may match the flow, in their order: the fallback rules and
    // rules without destination selectors always; with a host, the exact-host entry, every suffix
    // key the host ends with, every glob rule (patterns are not tested here) and, for an IPv4 host,
    // every network that contains it; with a port, the exact-port entry. A flow without host gets
    // no glob rule, even one whose pattern matches the empty text, although the engine, which
    // reads a missing host as the empty text, would match it. Never fails.
    std::vector<Rule> candidateRules(const FlowContext& context) const;

    // The same pick as positions in orderedRules(), ascending, without copying any rule.
    std::vector<std::size_t> candidateRuleIndices(const FlowContext& context) const;
    // The same into `positions`, replacing what it held; its capacity is kept for the next flow.
    void candidateRuleIndices(const FlowContext& context, std::vector<std::size_t>& positions) const;
    // The first `limit` of those positions into `positions`, replacing what it held, and how many
    // there are in all; the rest are never worked out, so thousands of candidates cost no more
    // than a few.
    std::size_t leadingCandidateRuleIndices(const FlowContext& context, std::size_t limit,
                                            std::vector<std::size_t>& positions) const;

    // A test of one rule against the flow, borrowed for the length of one call.
    class RuleTest {
    public:
        template <class F>
        RuleTest(const F& test) noexcept
            : object_(&test),
              call_([](const void* object, const Rule& rule) { return (*static_cast<const F*>(object))(rule); }) {}
        bool operator()(const Rule& rule) const { return call_(object_, rule); }

    private:
        const void* object_;
        bool (*call_)(const void*, const Rule&);
    };

    // The first candidate, in order, that passes the test: the rule that a walk over
    // candidateRules() would stop at, or null. The test must be the engine's full match, reading a
    // flow without host as the empty text and one without port as port 0: the walk skips every
    // rule that fails a selector whose value a look-up settles (exact host, host suffix, network,
    // exact port, exact executable, signing or bundle identifier), so it tests only the rules
    // filed under the flow's own values and the few that no such selector narrows, not the
    // thousands of candidates that an exact-port key such as 443 brings in. It allocates nothing
    // once the thread has made a decision, unless a value must be brought to its canonical form.
    const Rule* firstMatchingCandidate(const FlowContext& context, RuleTest matches) const;

    // The issues recorded under the id's upper-case text; empty when there are none.
    std::vector<RuleValidationIssue> validationIssues(const Uuid& ruleID) const;

    // Whether rules are found by id here: compile made the set from rules with distinct ids, and
    // its ordered rules were not replaced since. The table is made once per set, when first asked
    // for, and serves both the compilation of the next version and look-ups of a matched rule.
    bool findsRulesByID() const noexcept { return positionsByID_ != nullptr; }
    // The rule of orderedRules() with this id; null when none has it or rules are not found by id.
    const Rule* orderedRuleWithID(const Uuid& id) const;

    // All eleven fields; maps as unordered sets of key and value pairs.
    friend bool operator==(const CompiledRuleSet& a, const CompiledRuleSet& b);

private:
    friend struct detail::CompilerAccess;

    const detail::IndexMaps& maps() const;
    void setMap(RuleIDIndex detail::IndexMaps::*map, RuleIDIndex value);
    // Replaces the maps made from the rules by a copy of what they hold, before the rules change.
    void keepMaps();
    void rebuildLookup();

    Timestamp generatedAt_;
    std::int64_t schemaVersion_;
    RuleList orderedRules_;
    std::vector<Uuid> disabledRuleIDs_;
    RuleValidationIssueMap validationIssuesByRuleID_;
    std::shared_ptr<detail::IndexMaps> maps_;  // shared by copies
    std::vector<Uuid> hostnameGlobRuleIDs_;
    std::vector<Uuid> fallbackRuleIDs_;
    // Made by compile from rules with distinct ids, and no table or rule replaced since: the
    // rules are the valid enabled ones in precedence order, and every table follows from them.
    bool compiledFromRules_ = false;
    std::shared_ptr<const detail::CandidateLookup> lookup_;
    // The positions of orderedRules_ by id, when their ids are distinct; shared by copies.
    std::shared_ptr<const detail::RulePositionsByIDOnce> positionsByID_;
};

// An object with the eleven keys in field order, all required when reading (other keys are
// ignored); maps as objects keyed by the map keys, ids as upper-case texts, the date as ISO 8601.
// Reading does not re-establish what compile guarantees.
template <>
struct JsonCoder<CompiledRuleSet> {
    static Json encode(const CompiledRuleSet& value);
    static CompiledRuleSet decode(const JsonIn& in);
};

}  // namespace corvagate

template <>
struct std::hash<corvagate::CompiledRuleSet> {
    std::size_t operator()(const corvagate::CompiledRuleSet& value) const;
};

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "core-models/Rule.hpp"
#include "core-models/RuleList.hpp"
#include "rules/rule-compiler/OpenAddressing.hpp"

namespace corvagate::detail {

// Positions of rules by id, in one open-addressing table: a hash map would make a node per rule,
// and these are built for sets of many thousand rules at every change. Positions sharing an id are
// all kept, and probing meets them in the order they were added. The ids themselves are not held
// here, only 32 bits of each id's hash, by position: a look-up is given the same `idAt` the table
// was made with and reads the id of a position whose bits match. A slot holds a position, so the
// table costs 4 bytes a slot and 4 a rule (at 100,000 rules 1.4 MB, where ids held here took 2.6).
class RulePositionsByID {
public:
    RulePositionsByID() = default;

    // `idAt(position)` is the id of the rule at each position below `count`.
    template <class IdAt>
    RulePositionsByID(std::size_t count, IdAt&& idAt) {
        fingerprints_.reserve(count);
        slots_.assign(openTableSizeFor(count), empty);
        for (std::size_t position = 0; position < count; ++position) {
            const Uuid& id = idAt(position);
            const std::uint64_t hash = hashOf(id);
            const auto fingerprint = static_cast<std::uint32_t>(hash >> 32);
            std::size_t slot = slotOf(hash);
            for (; slots_[slot] != empty; slot = next(slot)) {
                if (fingerprints_[slots_[slot]] == fingerprint && idAt(slots_[slot]) == id) distinct_ = false;
            }
            fingerprints_.push_back(fingerprint);
            slots_[slot] = static_cast<std::uint32_t>(position);
        }
    }

    explicit RulePositionsByID(const RuleList& rules) : RulePositionsByID(rules.size(), IdOf{rules}) {}

    // False when some id was added twice.
    bool distinct() const noexcept { return distinct_; }

    // The first position added with the id; `idAt` as the table was made with.
    template <class IdAt>
    std::optional<std::uint32_t> first(const Uuid& id, IdAt&& idAt) const {
        std::optional<std::uint32_t> found;
        forEach(id, idAt, [&found](std::uint32_t position) {
            if (!found) found = position;
        });
        return found;
    }
    std::optional<std::uint32_t> first(const Uuid& id, const RuleList& rules) const { return first(id, IdOf{rules}); }

    template <class IdAt, class F>
    void forEach(const Uuid& id, IdAt&& idAt, F&& f) const {
        if (slots_.empty()) return;
        const std::uint64_t hash = hashOf(id);
        const auto fingerprint = static_cast<std::uint32_t>(hash >> 32);
        for (std::size_t slot = slotOf(hash); slots_[slot] != empty; slot = next(slot)) {
            if (fingerprints_[slots_[slot]] == fingerprint && idAt(slots_[slot]) == id) f(slots_[slot]);
        }
    }

    // The positions of each id of `ids` in `rules`, which the table was made of.
    template <class F>
    void forEach(const std::vector<Uuid>& ids, const RuleList& rules, F&& f) const {
        for (const Uuid& id : ids) forEach(id, IdOf{rules}, f);
    }

private:
    struct IdOf {
        const RuleList& rules;
        const Uuid& operator()(std::size_t position) const { return rules[position].id; }
    };
    static constexpr std::uint32_t empty = ~std::uint32_t{0};  // no rule has this position

    // Ids are mostly random, but not necessarily: both halves are mixed.
    static std::uint64_t hashOf(const Uuid& id) {
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        std::memcpy(&low, id.bytes.data(), 8);
        std::memcpy(&high, id.bytes.data() + 8, 8);
        return mixBits(low ^ (high * 0x9e3779b97f4a7c15ULL));
    }
    // The slot from the low bits, the fingerprint from the high ones.
    std::size_t slotOf(std::uint64_t hash) const { return static_cast<std::size_t>(hash) & (slots_.size() - 1); }

    std::size_t next(std::size_t slot) const { return (slot + 1) & (slots_.size() - 1); }

    std::vector<std::uint32_t> fingerprints_;  // by position
    std::vector<std::uint32_t> slots_;         // a position, or empty
    bool distinct_ = true;
};

// A set's table, made the first time it is asked for, so that a new version's table is made once
// the version it replaces is let go rather than beside it.
class RulePositionsByIDOnce {
public:
    RulePositionsByIDOnce() = default;
    // Already made.
    explicit RulePositionsByIDOnce(RulePositionsByID made) {
        std::call_once(made_, [&] { table_ = std::move(made); });
    }

    // The table of `rules`, which are the same every time it is asked.
    const RulePositionsByID& of(const RuleList& rules) const {
        std::call_once(made_, [&] { table_ = RulePositionsByID(rules); });
        return table_;
    }

private:
    mutable std::once_flag made_;
    mutable RulePositionsByID table_;
};

}  // namespace corvagate::detail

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
// all kept, and probing meets them in the order they were added. The ids are held once, by
// position; a slot holds only a position, so the table costs 4 bytes a slot besides them (at
// 100,000 rules 2.6 MB in all, where slots carrying the id took 6.3 MB).
class RulePositionsByID {
public:
    RulePositionsByID() = default;

    // `idAt(position)` is the id of the rule at each position below `count`.
    template <class IdAt>
    RulePositionsByID(std::size_t count, IdAt&& idAt) {
        keys_.reserve(count);
        slots_.assign(openTableSizeFor(count), empty);
        for (std::size_t position = 0; position < count; ++position) {
            const Key key = keyOf(idAt(position));
            std::size_t slot = slotOf(key);
            for (; slots_[slot] != empty; slot = next(slot)) {
                if (keys_[slots_[slot]] == key) distinct_ = false;
            }
            keys_.push_back(key);
            slots_[slot] = static_cast<std::uint32_t>(position);
        }
    }

    explicit RulePositionsByID(const RuleList& rules)
        : RulePositionsByID(rules.size(),
                            [&rules](std::size_t position) -> const Uuid& { return rules[position].id; }) {}

    // False when some id was added twice.
    bool distinct() const noexcept { return distinct_; }

    // The first position added with the id.
    std::optional<std::uint32_t> first(const Uuid& id) const {
        std::optional<std::uint32_t> found;
        forEach(id, [&found](std::uint32_t position) {
            if (!found) found = position;
        });
        return found;
    }

    template <class F>
    void forEach(const Uuid& id, F&& f) const {
        if (slots_.empty()) return;
        const Key key = keyOf(id);
        for (std::size_t slot = slotOf(key); slots_[slot] != empty; slot = next(slot)) {
            if (keys_[slots_[slot]] == key) f(slots_[slot]);
        }
    }

    template <class F>
    void forEach(const std::vector<Uuid>& ids, F&& f) const {
        for (const Uuid& id : ids) forEach(id, f);
    }

private:
    struct Key {
        std::uint64_t low = 0;
        std::uint64_t high = 0;
        friend bool operator==(const Key&, const Key&) = default;
    };
    static constexpr std::uint32_t empty = ~std::uint32_t{0};  // no rule has this position

    static Key keyOf(const Uuid& id) {
        Key key;
        std::memcpy(&key.low, id.bytes.data(), 8);
        std::memcpy(&key.high, id.bytes.data() + 8, 8);
        return key;
    }

    // Ids are mostly random, but not necessarily: both halves are mixed.
    std::size_t slotOf(const Key& key) const {
        return static_cast<std::size_t>(mixBits(key.low ^ (key.high * 0x9e3779b97f4a7c15ULL))) & (slots_.size() - 1);
    }

    std::size_t next(std::size_t slot) const { return (slot + 1) & (slots_.size() - 1); }

    std::vector<Key> keys_;             // by position
    std::vector<std::uint32_t> slots_;  // a position, or empty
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

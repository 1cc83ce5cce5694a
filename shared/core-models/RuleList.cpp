/*
 * Implements copy-on-write at two levels: copies of a list share its vector of pointers, and
 * separate vectors can still share single rules. Changes made here go through mine(), which
 * detaches the vector, and own() then detaches one rule. Positions are carried across these steps
 * instead of vector iterators, because detaching may replace the vector.
 */
#include "core-models/RuleList.hpp"

#include <atomic>

namespace corvagate {

namespace {

// Whether this is the only owner of what `shared` points to. The count is read relaxed: an owner
// that let go on another thread released it after its last read, and the fence orders that read
// before any change made here.
template <class T>
bool soleOwner(const std::shared_ptr<T>& shared) {
    if (shared.use_count() != 1) return false;
#if !defined(__SANITIZE_THREAD__)
    // Left out under ThreadSanitizer, which does not support stand-alone fences.
    std::atomic_thread_fence(std::memory_order_acquire);
#endif
    return true;
}

}  // namespace

RuleList::RuleList(std::vector<Rule> rules) {
    Rules& mineNow = mine();
    mineNow.reserve(rules.size());
    for (Rule& rule : rules) mineNow.push_back(std::make_shared<Rule>(std::move(rule)));
}

RuleList::RuleList(std::initializer_list<Rule> rules) {
    Rules& mineNow = mine();
    mineNow.reserve(rules.size());
    for (const Rule& rule : rules) mineNow.push_back(std::make_shared<Rule>(rule));
}

RuleList::operator std::vector<Rule>() const {
    std::vector<Rule> copied;
    copied.reserve(size());
    for (const Shared& rule : rules()) copied.push_back(*rule);
    return copied;
}

RuleList::Rules& RuleList::mine() {
    if (!rules_) {
        rules_ = std::make_shared<Rules>();
    } else if (!soleOwner(rules_)) {
        // Copies only the pointers, which raises each rule's count by one; own() relies on that.
        rules_ = std::make_shared<Rules>(std::as_const(*rules_));
    }
    return *rules_;
}

Rule& RuleList::own(size_type position) {
    // mine() has to run first. While two lists share one vector, a rule in it can have a count of
    // 1 and look unshared; once the vector is copied the count is 2 and the rule is cloned. A
    // second call finds sole ownership of both and copies nothing.
    Shared& rule = mine()[position];
    if (!soleOwner(rule)) rule = std::make_shared<Rule>(std::as_const(*rule));
    return *rule;
}

RuleList::iterator RuleList::insert(const_iterator at, const Rule& rule) {
    // The new rule is built before the vector changes, so the argument may refer to a rule of this
    // same list.
    return insertShared(at, {std::make_shared<Rule>(rule)});
}

RuleList::iterator RuleList::insert(const_iterator at, Rule&& rule) {
    return insertShared(at, {std::make_shared<Rule>(std::move(rule))});
}

RuleList::iterator RuleList::insertShared(const_iterator at, Rules added) {
    const auto position = static_cast<difference_type>(offset(at));
    Rules& rules = mine();
    rules.insert(rules.begin() + position, std::make_move_iterator(added.begin()),
                 std::make_move_iterator(added.end()));
    return {this, position};
}

RuleList::iterator RuleList::erase(const_iterator first, const_iterator last) {
    const auto position = static_cast<difference_type>(offset(first));
    Rules& rules = mine();
    rules.erase(rules.begin() + position, rules.begin() + static_cast<difference_type>(offset(last)));
    return {this, position};
}

bool operator==(const RuleList& a, const RuleList& b) {
    const RuleList::Rules& left = a.rules();
    const RuleList::Rules& right = b.rules();
    if (left.size() != right.size()) return false;
    // Copies that still share their vector are equal without a look at any rule.
    if (&left == &right) return true;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (left[i] != right[i] && !(*left[i] == *right[i])) return false;
    }
    return true;
}

Json JsonCoder<RuleList>::encode(const RuleList& rules) {
    Json array = Json::array();
    // The list is const here, so iterating does not clone shared rules.
    for (const Rule& rule : rules) array.push_back(JsonCoder<Rule>::encode(rule));
    return array;
}

RuleList JsonCoder<RuleList>::decode(const JsonIn& in) {
    RuleList rules;
    for (const auto& element : in.elements()) rules.push_back(JsonCoder<Rule>::decode(element));
    return rules;
}

}  // namespace corvagate

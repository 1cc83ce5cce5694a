#include "core-models/RuleList.hpp"

#include <atomic>

namespace corvagate {

RuleList::RuleList(std::vector<Rule> rules) {
    rules_.reserve(rules.size());
    for (Rule& rule : rules) rules_.push_back(std::make_shared<Rule>(std::move(rule)));
}

RuleList::RuleList(std::initializer_list<Rule> rules) {
    rules_.reserve(rules.size());
    for (const Rule& rule : rules) rules_.push_back(std::make_shared<Rule>(rule));
}

RuleList::operator std::vector<Rule>() const {
    std::vector<Rule> rules;
    rules.reserve(rules_.size());
    for (const Shared& rule : rules_) rules.push_back(*rule);
    return rules;
}

Rule& RuleList::own(size_type position) {
    Shared& rule = rules_[position];
    if (rule.use_count() != 1) {
        rule = std::make_shared<Rule>(std::as_const(*rule));
    } else {
        // The count is read relaxed: a list that let go of the rule on another thread released it
        // after its last read, and this orders that read before the change made here.
#if !defined(__SANITIZE_THREAD__)
        std::atomic_thread_fence(std::memory_order_acquire);
#endif
    }
    return *rule;
}

RuleList::iterator RuleList::insert(const_iterator at, const Rule& rule) {
    return insertShared(at, {std::make_shared<Rule>(rule)});
}

RuleList::iterator RuleList::insert(const_iterator at, Rule&& rule) {
    return insertShared(at, {std::make_shared<Rule>(std::move(rule))});
}

RuleList::iterator RuleList::insertShared(const_iterator at, std::vector<Shared> added) {
    const auto position = static_cast<difference_type>(offset(at));
    rules_.insert(rules_.begin() + position, std::make_move_iterator(added.begin()),
                  std::make_move_iterator(added.end()));
    return {this, position};
}

RuleList::iterator RuleList::erase(const_iterator first, const_iterator last) {
    const auto position = static_cast<difference_type>(offset(first));
    rules_.erase(rules_.begin() + position, rules_.begin() + static_cast<difference_type>(offset(last)));
    return {this, position};
}

bool operator==(const RuleList& a, const RuleList& b) {
    if (a.rules_.size() != b.rules_.size()) return false;
    for (std::size_t i = 0; i < a.rules_.size(); ++i) {
        if (a.rules_[i] != b.rules_[i] && !(*a.rules_[i] == *b.rules_[i])) return false;
    }
    return true;
}

Json JsonCoder<RuleList>::encode(const RuleList& rules) {
    Json array = Json::array();
    for (const Rule& rule : rules) array.push_back(JsonCoder<Rule>::encode(rule));
    return array;
}

RuleList JsonCoder<RuleList>::decode(const JsonIn& in) {
    RuleList rules;
    for (const auto& element : in.elements()) rules.push_back(JsonCoder<Rule>::decode(element));
    return rules;
}

}  // namespace corvagate

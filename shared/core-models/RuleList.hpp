#pragma once

#include <compare>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "core-models/Rule.hpp"
#include "foundation/Hashing.hpp"
#include "foundation/Json.hpp"

namespace corvagate {

// A list of rules whose copies share the rule objects: copying a list of ten thousand rules costs
// a reference count per rule instead of a copy of each, so a rule set can be held by the decoder
// that read it, the snapshot handed on and the compiled set without three copies of it. A copy
// shares the list itself too until either list changes (at 100,000 rules the list alone is 1.6 MB).
//
// It reads like the std::vector<Rule> it stands for, and compares, hashes and reads and writes as
// JSON exactly as that vector does. A rule is changed in place only while no other list holds it:
// every access that can change one (non-const [], front, back, and what a non-const iterator
// yields) first gives this list its own copy of that rule when it is shared, so a change made
// through one list is never seen through another. Likewise every change of the list itself first
// gives this list its own copy of the list when a copy shares it. Reading a list from many threads at once is
// safe, as for a vector; so is changing lists that share rules on different threads.
//
// Reading through a non-const list copies the rules it visits that are shared; hold it const (or
// use std::as_const) to read without copying.
class RuleList {
    using Shared = std::shared_ptr<Rule>;  // never handed out: rules leave this class const or owned
    using Rules = std::vector<Shared>;

    // Random access over a list's positions. A non-const iterator makes each rule it yields this
    // list's own (see RuleList); a const one only reads.
    template <bool Mutable>
    class Iterator {
        using List = std::conditional_t<Mutable, RuleList, const RuleList>;

    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = Rule;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Mutable, Rule*, const Rule*>;
        using reference = std::conditional_t<Mutable, Rule&, const Rule&>;

        Iterator() = default;
        template <bool OtherMutable>
        requires(OtherMutable && !Mutable) Iterator(const Iterator<OtherMutable>& other)
        noexcept : list_(other.list_), position_(other.position_) {}

        reference operator*() const {
            if constexpr (Mutable) {
                return list_->own(static_cast<size_type>(position_));
            } else {
                return *list_->rules()[static_cast<size_type>(position_)];
            }
        }
        pointer operator->() const { return &**this; }
        reference operator[](difference_type n) const { return *(*this + n); }

        Iterator& operator++() noexcept {
            ++position_;
            return *this;
        }
        Iterator operator++(int) noexcept {
            Iterator before = *this;
            ++position_;
            return before;
        }
        Iterator& operator--() noexcept {
            --position_;
            return *this;
        }
        Iterator operator--(int) noexcept {
            Iterator before = *this;
            --position_;
            return before;
        }
        Iterator& operator+=(difference_type n) noexcept {
            position_ += n;
            return *this;
        }
        Iterator& operator-=(difference_type n) noexcept {
            position_ -= n;
            return *this;
        }
        friend Iterator operator+(Iterator it, difference_type n) noexcept { return it += n; }
        friend Iterator operator+(difference_type n, Iterator it) noexcept { return it += n; }
        friend Iterator operator-(Iterator it, difference_type n) noexcept { return it -= n; }
        friend difference_type operator-(const Iterator& a, const Iterator& b) noexcept {
            return a.position_ - b.position_;
        }
        // Iterators of the same list compare by position.
        friend bool operator==(const Iterator& a, const Iterator& b) noexcept { return a.position_ == b.position_; }
        friend std::strong_ordering operator<=>(const Iterator& a, const Iterator& b) noexcept {
            return a.position_ <=> b.position_;
        }

    private:
        friend class RuleList;
        friend class Iterator<!Mutable>;

        Iterator(List* list, difference_type position) noexcept : list_(list), position_(position) {}

        List* list_ = nullptr;
        difference_type position_ = 0;
    };

public:
    using value_type = Rule;
    using size_type = std::size_t;
    using difference_type = std::ptrdiff_t;
    using reference = Rule&;
    using const_reference = const Rule&;
    using iterator = Iterator<true>;
    using const_iterator = Iterator<false>;

    RuleList() = default;
    RuleList(std::vector<Rule> rules);  // implicit: the list stands for the vector
    RuleList(std::initializer_list<Rule> rules);
    // Copies the rules of any range; a range of another list's rules is shared instead.
    template <std::input_iterator It>
    RuleList(It first, It last) {
        insert(end(), first, last);
    }

    // A copy of every rule, for the few callers that need the vector itself.
    explicit operator std::vector<Rule>() const;

    size_type size() const noexcept { return rules().size(); }
    bool empty() const noexcept { return rules().empty(); }
    size_type capacity() const noexcept { return rules().capacity(); }
    void reserve(size_type count) { mine().reserve(count); }
    void clear() noexcept { rules_.reset(); }

    const Rule& operator[](size_type position) const { return *rules()[position]; }
    Rule& operator[](size_type position) { return own(position); }
    const Rule& at(size_type position) const { return *rules().at(position); }
    Rule& at(size_type position) { return (void)rules().at(position), own(position); }
    const Rule& front() const { return *rules().front(); }
    Rule& front() { return own(0); }
    const Rule& back() const { return *rules().back(); }
    Rule& back() { return own(size() - 1); }

    const_iterator begin() const noexcept { return {this, 0}; }
    const_iterator end() const noexcept { return {this, ssize()}; }
    const_iterator cbegin() const noexcept { return begin(); }
    const_iterator cend() const noexcept { return end(); }
    iterator begin() noexcept { return {this, 0}; }
    iterator end() noexcept { return {this, ssize()}; }

    void push_back(const Rule& rule) { mine().push_back(std::make_shared<Rule>(rule)); }
    void push_back(Rule&& rule) { mine().push_back(std::make_shared<Rule>(std::move(rule))); }
    template <class... Args>
    Rule& emplace_back(Args&&... args) {
        return *mine().emplace_back(std::make_shared<Rule>(std::forward<Args>(args)...));
    }
    void pop_back() { mine().pop_back(); }
    // Appends the rule at `position` of `other`, shared with it.
    void appendShared(const RuleList& other, size_type position) { mine().push_back(other.rules()[position]); }

    iterator insert(const_iterator at, const Rule& rule);
    iterator insert(const_iterator at, Rule&& rule);
    // Rules of another list are shared; those of any other range are copied.
    iterator insert(const_iterator at, const_iterator first, const_iterator last);
    iterator insert(const_iterator at, iterator first, iterator last) {
        return insert(at, const_iterator(first), const_iterator(last));
    }
    template <std::input_iterator It>
    iterator insert(const_iterator at, It first, It last) {
        std::vector<Shared> added;
        for (; first != last; ++first) added.push_back(std::make_shared<Rule>(*first));
        return insertShared(at, std::move(added));
    }

    iterator erase(const_iterator at) { return erase(at, at + 1); }
    iterator erase(const_iterator first, const_iterator last);
    // Removes the rules that satisfy `predicate`, which sees each rule const; how many went.
    template <class Predicate>
    friend size_type erase_if(RuleList& list, Predicate predicate) {
        return std::erase_if(list.mine(), [&](const Shared& rule) { return predicate(std::as_const(*rule)); });
    }

    void swap(RuleList& other) noexcept { rules_.swap(other.rules_); }

    // Element by element, as the vector compares; a rule shared by both lists is equal to itself.
    friend bool operator==(const RuleList& a, const RuleList& b);

private:
    difference_type ssize() const noexcept { return static_cast<difference_type>(size()); }
    const Rules& rules() const noexcept {
        static const Rules none;
        return rules_ ? *rules_ : none;
    }
    // The list to change: this object's own, copied first when a copy shares it.
    Rules& mine();
    size_type offset(const_iterator at) const noexcept { return static_cast<size_type>(at.position_); }
    // The rule at `position`, first copied for this list alone when another list holds it too.
    Rule& own(size_type position);
    iterator insertShared(const_iterator at, std::vector<Shared> added);

    std::shared_ptr<Rules> rules_;  // null when empty; shared by copies until either changes
};

inline RuleList::iterator RuleList::insert(const_iterator at, const_iterator first, const_iterator last) {
    const Rules& from = first.list_->rules();
    return insertShared(at, Rules(from.begin() + first.position_, from.begin() + last.position_));
}

// The array a std::vector<Rule> is written as, with the same key paths when reading fails.
template <>
struct JsonCoder<RuleList> {
    static Json encode(const RuleList& rules);
    static RuleList decode(const JsonIn& in);
};

// Hashed as the std::vector<Rule> it stands for.
template <>
inline constexpr bool hashedAsList<RuleList> = true;

}  // namespace corvagate

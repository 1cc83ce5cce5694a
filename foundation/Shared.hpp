#pragma once

// An immutable value held once and shared by its copies: copying one costs a reference count instead
// of the value's own allocations. It compares, hashes and reads and writes JSON exactly as the value
// it holds (Hashing.hpp and Json.hpp know it), so a field of type Shared<T> behaves as a field of
// type T; only changing the value in place is not possible: a new value is assigned instead.
//
//   Shared<ProcessNode> node = makeNode();  // implicit from a T
//   Shared<ProcessNode> copy = node;        // the same value, not a new one
//   node->identity.pid;                     // const access through *, -> and get()
//
// A moved-from Shared holds nothing and may only be assigned or destroyed.

#include <cstddef>
#include <functional>
#include <memory>
#include <utility>

namespace corvagate {

template <class T>
class Shared {
public:
    // A default T, as a field of type T starts.
    Shared() : Shared(T{}) {}
    // Implicit, so that a T is accepted wherever a Shared<T> is asked for.
    Shared(T value) : value_(std::make_shared<const T>(std::move(value))) {}

    const T& get() const noexcept { return *value_; }
    const T& operator*() const noexcept { return *value_; }
    const T* operator->() const noexcept { return value_.get(); }
    // Implicit, so that a Shared<T> is accepted wherever a const T& is asked for.
    operator const T&() const noexcept { return *value_; }

    // Whether both hold the very same value, not only equal ones.
    bool sharesValueWith(const Shared& other) const noexcept { return value_ == other.value_; }

    // Equal when the values are; the same value is equal to itself without comparing it.
    friend bool operator==(const Shared& a, const Shared& b) { return a.value_ == b.value_ || *a.value_ == *b.value_; }
    friend bool operator==(const Shared& a, const T& b) { return *a.value_ == b; }

private:
    std::shared_ptr<const T> value_;
};

}  // namespace corvagate

template <class T>
requires requires(const T& value) { std::hash<T>{}(value); }
struct std::hash<corvagate::Shared<T>> {
    std::size_t operator()(const corvagate::Shared<T>& value) const { return std::hash<T>{}(*value); }
};

#pragma once

// Value types list their fields once; the JSON form and hashing follow from that list.
//
//   struct PortRange {
//       std::uint16_t lowerBound = 0;
//       std::uint16_t upperBound = 0;
//       friend bool operator==(const PortRange&, const PortRange&) = default;
//       static constexpr auto fields() {
//           return std::tuple{field("lowerBound", &PortRange::lowerBound),
//                             field("upperBound", &PortRange::upperBound)};
//       }
//   };
//   template <> struct std::hash<corvagate::PortRange> : corvagate::FieldHash<corvagate::PortRange> {};
//
// Writing: an object with the keys in list order; an absent std::optional is left out.
// Reading: strict, in list order, through JsonIn (the key path names the failing value); an optional
// reads missing or null as absent; unknown keys are ignored. A field made with `defaultedField`
// always writes its value and reads missing or null as the given default (else the member type's).
// Equality is the defaulted operator==, which compares Text canonically.
// Only a type used as a key or in a set specialises std::hash; a record nested inside such a type
// is hashed through its own field list.
//
// A type whose JSON form has rules of its own keeps a hand-written JsonCoder specialisation, which
// takes precedence over the one derived here.

#include <cstddef>
#include <functional>
#include <optional>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>

#include "foundation/Hashing.hpp"
#include "foundation/Json.hpp"

namespace corvagate {

template <class T, class M>
struct Field {
    const char* key;
    M T::*member;
};

// A field that is always written and reads a missing or null value as `fallback`.
template <class T, class M>
struct DefaultedField {
    const char* key;
    M T::*member;
    M fallback;
};

template <class T, class M>
constexpr Field<T, M> field(const char* key, M T::*member) {
    return {key, member};
}

template <class T, class M>
constexpr DefaultedField<T, M> defaultedField(const char* key, M T::*member, std::type_identity_t<M> fallback = M{}) {
    return {key, member, std::move(fallback)};
}

template <class T>
concept FieldRecord = requires {
    T::fields();
};

namespace detail {

template <class M>
void encodeField(Json& object, const char* key, const M& value) {
    object[key] = JsonCoder<M>::encode(value);
}

template <class M>
void encodeField(Json& object, const char* key, const std::optional<M>& value) {
    putOptional(object, key, value);
}

template <class T, class M>
void encodeOne(Json& object, const T& record, const Field<T, M>& f) {
    encodeField(object, f.key, record.*f.member);
}

template <class T, class M>
void encodeOne(Json& object, const T& record, const DefaultedField<T, M>& f) {
    object[f.key] = JsonCoder<M>::encode(record.*f.member);
}

template <class T, class M>
void decodeOne(const JsonIn& in, T& record, const Field<T, M>& f) {
    record.*f.member = in.get<M>(f.key);
}

template <class T, class M>
void decodeOne(const JsonIn& in, T& record, const DefaultedField<T, M>& f) {
    record.*f.member = in.get<std::optional<M>>(f.key).value_or(f.fallback);
}

}  // namespace detail

// The object of every field of `record`, for hand-written coders that read by rules of their own.
template <FieldRecord T>
Json encodeFields(const T& record) {
    Json object = Json::object();
    std::apply([&](const auto&... f) { (detail::encodeOne(object, record, f), ...); }, T::fields());
    return object;
}

// Reads every field of `record` from `in`.
template <FieldRecord T>
void decodeFields(const JsonIn& in, T& record) {
    std::apply([&](const auto&... f) { (detail::decodeOne(in, record, f), ...); }, T::fields());
}

template <FieldRecord T>
struct JsonCoder<T> {
    // Tells readers and writers that work from the field list that this coder follows it as well.
    using followsFields = void;

    static Json encode(const T& value) { return encodeFields(value); }
    static T decode(const JsonIn& in) {
        T value{};
        decodeFields(in, value);
        return value;
    }
};

// A set is written as an array in the set's order; a repeated element read collapses into one.
template <class T, class C>
struct JsonCoder<std::set<T, C>> {
    static Json encode(const std::set<T, C>& values) {
        Json array = Json::array();
        for (const auto& v : values) array.push_back(JsonCoder<T>::encode(v));
        return array;
    }
    static std::set<T, C> decode(const JsonIn& in) {
        std::set<T, C> result;
        for (const auto& element : in.elements()) result.insert(JsonCoder<T>::decode(element));
        return result;
    }
};

// Base of the std::hash specialisation of a record used as a key or in a set.
template <class T>
struct FieldHash {
    std::size_t operator()(const T& value) const {
        Hasher hasher;
        hasher.combine(value);
        return hasher.value();
    }
};

}  // namespace corvagate

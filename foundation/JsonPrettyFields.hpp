#pragma once

// Writes a value as appendJsonPretty(toJson(value), depth, out) writes it, without building the
// Json value first: for a document written often (the process graph's nodes and events) the
// intermediate value costs more than the text. Records whose coder follows their field list are
// written member by member in key order, the built-in kinds directly; a type with a coder of its
// own goes through its Json value, so the bytes stay those of the generic writer.

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "foundation/FieldTraits.hpp"
#include "foundation/Fields.hpp"
#include "foundation/Json.hpp"

namespace corvagate {

template <class T>
void appendJsonPrettyValue(const T& value, std::size_t depth, std::string& out);

namespace detail::pretty {

inline void indent(std::size_t depth, std::string& out) { out.append(depth * 2, ' '); }

// An absent optional is left out; a defaulted field is always written.
template <class F>
struct LeavesOutAbsent : std::false_type {};
template <class T, class M>
struct LeavesOutAbsent<Field<T, M>> : IsOptional<M> {};

template <class T>
const auto& fieldsOf() {
    static const auto fields = T::fields();
    return fields;
}

// One member of a record at `depth` (the record's own), unless it is an absent optional.
template <class T, std::size_t I>
void member(const T& record, std::size_t depth, bool& first, std::string& out) {
    const auto& f = std::get<I>(fieldsOf<T>());
    const auto& value = record.*f.member;
    constexpr bool leftOutWhenAbsent = LeavesOutAbsent<std::remove_cvref_t<decltype(f)>>::value;
    if constexpr (leftOutWhenAbsent) {
        if (!value) return;
    }
    out += first ? "{\n" : ",\n";
    first = false;
    indent(depth + 1, out);
    appendJsonString(f.key, out);
    out += ": ";
    if constexpr (leftOutWhenAbsent)
        appendJsonPrettyValue(*value, depth + 1, out);
    else
        appendJsonPrettyValue(value, depth + 1, out);
}

template <class T>
using MemberWriter = void (*)(const T&, std::size_t, bool&, std::string&);

// The record's member writers in the byte order of their keys, as the pretty writer sorts them.
template <class T, std::size_t... I>
std::array<MemberWriter<T>, sizeof...(I)> sortedMembers(std::index_sequence<I...>) {
    const auto& fields = fieldsOf<T>();
    std::array<std::pair<std::string_view, MemberWriter<T>>, sizeof...(I)> keyed{
        std::pair<std::string_view, MemberWriter<T>>{std::get<I>(fields).key, &member<T, I>}...};
    std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::array<MemberWriter<T>, sizeof...(I)> writers{};
    for (std::size_t i = 0; i < keyed.size(); ++i) writers[i] = keyed[i].second;
    return writers;
}

template <class T>
void record(const T& value, std::size_t depth, std::string& out) {
    static const auto writers = sortedMembers<T>(std::make_index_sequence<std::tuple_size_v<decltype(T::fields())>>{});
    bool first = true;
    for (const auto writer : writers) writer(value, depth, first, out);
    if (first) {
        out += "{}";
        return;
    }
    out += '\n';
    indent(depth, out);
    out += '}';
}

}  // namespace detail::pretty

template <class T>
void appendJsonPrettyValue(const T& value, std::size_t depth, std::string& out) {
    using namespace detail;
    using namespace detail::pretty;
    if constexpr (PlainJsonScalar<T>) {
        appendJsonScalar(value, out);
    } else if constexpr (IsOptional<T>::value) {
        if (value)
            appendJsonPrettyValue(*value, depth, out);
        else
            out += "null";
    } else if constexpr (IsShared<T>::value) {
        appendJsonPrettyValue(*value, depth, out);
    } else if constexpr (IsSequence<T>::value) {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out += "[\n";
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ",\n";
            first = false;
            indent(depth + 1, out);
            appendJsonPrettyValue(element, depth + 1, out);
        }
        out += '\n';
        indent(depth, out);
        out += ']';
    } else if constexpr (ListedRecord<T>) {
        record(value, depth, out);
    } else {
        appendJsonPretty(toJson(value), depth, out);
    }
}

}  // namespace corvagate

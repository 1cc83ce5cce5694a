#pragma once

// Strict JSON reading and writing for every document of the system.
//
// Values are built as `Json` (nlohmann::ordered_json, members in declaration order). Two writers:
// `writeJsonPretty` (indented, keys sorted; the container documents) and `writeJsonCompact`
// (declaration order; manifests, envelopes, frames). Reading goes through `JsonIn`, which carries
// the key path to the value so that every failure names where it happened.
//
// A type becomes readable and writable by specialising JsonCoder:
//
//   template <> struct JsonCoder<PortRange> {
//       static Json encode(const PortRange& v);
//       static PortRange decode(const JsonIn& in);
//   };
//
// Built in: bool, integers (range-checked), double (finite only when writing), std::string, Text,
// Uuid (upper-case text; either case read), Bytes (base64), Timestamp (ISO 8601, whole seconds),
// every RawValueEnumeration (its raw text), std::optional<T> (absent is omitted / missing or null
// reads as absent), std::vector<T> (array) and Shared<T> (as T).

#include <cmath>
#include <concepts>
#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/Base64.hpp"
#include "foundation/Dates.hpp"
#include "foundation/RawValueEnum.hpp"
#include "foundation/Shared.hpp"
#include "foundation/Text.hpp"
#include "foundation/Uuid.hpp"

namespace corvagate {

using Json = nlohmann::ordered_json;

enum class JsonErrorKind {
    malformed,     // not JSON at all, or not UTF-8
    missingKey,    // a required key is not there
    nullValue,     // null where a value is required
    typeMismatch,  // wrong JSON type (also a selector without exactly one case key)
    outOfRange,    // an integer that does not fit its field
    notInteger,    // a fraction where an integer is required
    invalidValue,  // unknown enumeration text, bad UUID, bad base64, bad date
};

std::string_view describe(JsonErrorKind kind);

class JsonReadError : public std::exception {
public:
    JsonReadError(JsonErrorKind kind, std::string path, std::string message);

    JsonErrorKind kind() const noexcept { return kind_; }
    // Key path of the offending value, e.g. "rules[2].subject[0].processTag._0"; empty for the root.
    const std::string& path() const noexcept { return path_; }
    // The reader's message without the path, e.g. "Invalid number of keys found, expected one."
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return what_.c_str(); }

private:
    JsonErrorKind kind_;
    std::string path_;
    std::string message_;
    std::string what_;
};

class JsonWriteError : public std::exception {
public:
    explicit JsonWriteError(std::string message) : message_(std::move(message)) {}
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

template <class T>
struct JsonCoder;  // specialised per type

class JsonIn;

template <class T>
concept JsonCodable = requires(const T& value, const JsonIn& in) {
    { JsonCoder<T>::encode(value) } -> std::convertible_to<Json>;
    { JsonCoder<T>::decode(in) } -> std::convertible_to<T>;
};

// A read-only view of one JSON value together with its key path.
class JsonIn {
public:
    explicit JsonIn(const Json& value, std::string path = {}) : value_(&value), path_(std::move(path)) {}

    const Json& raw() const noexcept { return *value_; }
    const std::string& path() const noexcept { return path_; }
    bool isNull() const noexcept { return value_->is_null(); }

    // Object members. `required` fails with missingKey / nullValue; `optional` gives nothing for a
    // missing key or null. Both fail with typeMismatch when this value is not an object.
    JsonIn required(std::string_view key) const;
    std::optional<JsonIn> optional(std::string_view key) const;
    bool contains(std::string_view key) const;
    std::vector<std::string> keys() const;  // requires an object

    // Array elements; typeMismatch when this value is not an array.
    std::vector<JsonIn> elements() const;

    // Scalars.
    bool asBool() const;
    std::string asString() const;
    double asDouble() const;
    std::int64_t asInt64() const;
    std::uint64_t asUInt64() const;

    template <std::integral T>
    T asInteger() const {
        if constexpr (std::is_signed_v<T>) {
            const std::int64_t v = asInt64();
            if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) outOfRange(std::to_string(v));
            return static_cast<T>(v);
        } else {
            const std::uint64_t v = asUInt64();
            if (v > std::numeric_limits<T>::max()) outOfRange(std::to_string(v));
            return static_cast<T>(v);
        }
    }

    // Typed reading through JsonCoder.
    template <class T>
    T as() const {
        return JsonCoder<T>::decode(*this);
    }
    template <class T>
    T get(std::string_view key) const {
        if constexpr (IsOptional<T>::value) {
            auto member = optional(key);
            if (!member) return std::nullopt;
            return member->template as<typename T::value_type>();
        } else {
            return required(key).template as<T>();
        }
    }

    [[noreturn]] void fail(JsonErrorKind kind, std::string message) const;

private:
    template <class T>
    struct IsOptional : std::false_type {};
    template <class T>
    struct IsOptional<std::optional<T>> : std::true_type {};

    [[noreturn]] void outOfRange(const std::string& value) const;
    [[noreturn]] void typeMismatch(std::string_view expected) const;

    const Json* value_;
    std::string path_;
};

// Writing helpers for building objects in declaration order.
template <class T>
Json toJson(const T& value) {
    return JsonCoder<T>::encode(value);
}

// Adds `key` unless the optional is absent.
template <class T>
void putOptional(Json& object, const char* key, const std::optional<T>& value) {
    if (value) object[key] = JsonCoder<T>::encode(*value);
}

// Objects and arrays nested deeper than this are refused on reading (no document comes close);
// the reader stops there instead of building the rest.
inline constexpr std::size_t jsonNestingLimit = 64;

// Reading a whole document. Throws JsonReadError (kind malformed) for text that is not JSON or that
// nests deeper than jsonNestingLimit, and whatever the decoder throws for a value that does not fit T.
Json parseJson(std::string_view text);

// Reading a whole document through the generic document: parseJson, then JsonCoder<T>.
template <class T>
T decodeJsonDocument(std::string_view text) {
    const Json document = parseJson(text);
    return JsonIn(document).as<T>();
}

// A type whose documents are large may be read straight from the text instead, by specialising
// JsonTextDecoder with `static T decode(std::string_view text)` in the header that defines the
// type. Such a reader must accept and refuse exactly what decodeJsonDocument<T> does, with the
// same value and the same JsonReadError.
template <class T>
struct JsonTextDecoder {};

template <class T>
T decodeJson(std::string_view text) {
    if constexpr (requires { JsonTextDecoder<T>::decode(text); }) {
        return JsonTextDecoder<T>::decode(text);
    } else {
        return decodeJsonDocument<T>(text);
    }
}

// Writers. Both throw JsonWriteError for a non-finite number anywhere in the value; invalid UTF-8
// in a text never throws (it is written as U+FFFD).
std::string writeJsonPretty(const Json& value);  // 2-space indent, keys sorted byte-wise
// Appends the value as writeJsonPretty writes it where it stands `depth` levels deep in a larger
// document (its lines after the first indented for that depth), so that a writer can put a
// document together from pieces it keeps.
void appendJsonPretty(const Json& value, std::size_t depth, std::string& out);
std::string writeJsonCompact(const Json& value);  // no white space, declaration order

// A type written on a hot path may be written straight to text instead, by specialising
// JsonTextEncoder with `static std::string encodeCompact(const T& value)` in the header that defines
// the type. Such a writer must give the bytes of writeJsonCompact(toJson(value)), and throw what it
// throws.
template <class T>
struct JsonTextEncoder {};

template <class T>
std::string encodeJsonPretty(const T& value) {
    return writeJsonPretty(toJson(value));
}
template <class T>
std::string encodeJsonCompact(const T& value) {
    if constexpr (requires { JsonTextEncoder<T>::encodeCompact(value); }) {
        return JsonTextEncoder<T>::encodeCompact(value);
    } else {
        return writeJsonCompact(toJson(value));
    }
}

// Appends `text` as a JSON string exactly as both writers write it: no escaping beyond what JSON
// requires, invalid UTF-8 replaced by U+FFFD.
void appendJsonString(std::string_view text, std::string& out);

// ---- Built-in coders -------------------------------------------------------------------------

template <>
struct JsonCoder<bool> {
    static Json encode(bool v) { return v; }
    static bool decode(const JsonIn& in) { return in.asBool(); }
};

template <std::integral T>
requires(!std::same_as<T, bool>) struct JsonCoder<T> {
    static Json encode(T v) { return v; }
    static T decode(const JsonIn& in) { return in.asInteger<T>(); }
};

template <>
struct JsonCoder<double> {
    static Json encode(double v);  // throws JsonWriteError when not finite
    static double decode(const JsonIn& in) { return in.asDouble(); }
};

template <>
struct JsonCoder<std::string> {
    static Json encode(const std::string& v) { return v; }
    static std::string decode(const JsonIn& in) { return in.asString(); }
};

template <>
struct JsonCoder<Text> {
    static Json encode(const Text& v) { return v.str(); }
    static Text decode(const JsonIn& in) { return Text(in.asString()); }
};

template <>
struct JsonCoder<Uuid> {
    static Json encode(const Uuid& v) { return v.string(); }
    static Uuid decode(const JsonIn& in);
};

template <>
struct JsonCoder<Bytes> {
    static Json encode(const Bytes& v) { return base64Encode(v); }
    static Bytes decode(const JsonIn& in);
};

template <>
struct JsonCoder<Timestamp> {
    static Json encode(const Timestamp& v) { return formatIso8601(v); }
    static Timestamp decode(const JsonIn& in);
};

template <RawValueEnumeration E>
struct JsonCoder<E> {
    static Json encode(E v) { return std::string(rawValue(v)); }
    static E decode(const JsonIn& in) {
        const std::string text = in.asString();
        if (auto v = fromRawValue<E>(text)) return *v;
        in.fail(JsonErrorKind::invalidValue, "Cannot initialize from invalid raw value " + text);
    }
};

template <class T>
struct JsonCoder<std::optional<T>> {
    static Json encode(const std::optional<T>& v) { return v ? JsonCoder<T>::encode(*v) : Json(nullptr); }
    static std::optional<T> decode(const JsonIn& in) {
        if (in.isNull()) return std::nullopt;
        return JsonCoder<T>::decode(in);
    }
};

template <class T>
struct JsonCoder<Shared<T>> {
    static Json encode(const Shared<T>& v) { return JsonCoder<T>::encode(*v); }
    static Shared<T> decode(const JsonIn& in) { return JsonCoder<T>::decode(in); }
};

template <class T>
requires(!std::same_as<T, std::uint8_t>) struct JsonCoder<std::vector<T>> {
    static Json encode(const std::vector<T>& values) {
        Json array = Json::array();
        for (const auto& v : values) array.push_back(JsonCoder<T>::encode(v));
        return array;
    }
    static std::vector<T> decode(const JsonIn& in) {
        std::vector<T> result;
        for (const auto& element : in.elements()) result.push_back(JsonCoder<T>::decode(element));
        return result;
    }
};

// Maps with text keys encode as JSON objects whose member names are the keys.
template <class T>
struct JsonCoder<std::map<std::string, T>> {
    static Json encode(const std::map<std::string, T>& values) {
        Json object = Json::object();
        for (const auto& [k, v] : values) object[k] = JsonCoder<T>::encode(v);
        return object;
    }
    static std::map<std::string, T> decode(const JsonIn& in) {
        std::map<std::string, T> result;
        for (const auto& key : in.keys()) result.emplace(key, in.required(key).template as<T>());
        return result;
    }
};

}  // namespace corvagate

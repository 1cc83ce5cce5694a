/*
 * Reads JSON with errors that name the place of the trouble, and writes it in a pretty or a
 * compact layout. parseJson turns text into a value; JsonIn then walks it, extending a path at
 * each member or element, and its typed getters convert what is found there. A failed read ends in
 * a JsonReadError with a kind and, once parsing has succeeded, the path reached. Both writers run
 * checkFinite over the whole value before producing text. The JsonCoder decoders at the end take a
 * string through JsonIn and report unusable content through the same fail.
 */
#include "foundation/Json.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvagate {
namespace {

// Puts no dot in front of a key at the root. Reading "rules", then element 2, then "id" gives
// "rules", "rules[2]" and "rules[2].id"; the bracket part is added by elements().
std::string memberPath(const std::string& base, std::string_view key) {
    if (base.empty()) return std::string(key);
    return base + "." + std::string(key);
}

std::string typeName(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::object: return "an object";
        case Json::value_t::array: return "an array";
        case Json::value_t::string: return "a string";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "a number";
        default: return "an unsupported value";
    }
}

// nlohmann's dump writes NaN and infinity as null, which would lose the value silently, so this
// walk throws instead. Iterating an object yields its member values, so one loop serves objects
// and arrays.
void checkFinite(const Json& value) {
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
        throw JsonWriteError("Unable to encode a non-finite number.");
    }
    if (value.is_structured()) {
        for (const auto& element : value) checkFinite(element);
    }
}

// Also used for keys and for empty containers, which come out as {} and []. With the replace
// handler invalid UTF-8 becomes U+FFFD, where the default handler would throw.
std::string scalarText(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Writes the value indented by two spaces per level with object keys in byte order, the layout of
// nlohmann's dump(2) on a key-sorted object, without first copying the document into sorted maps
// (documents such as the process graph are rewritten on every event).
void writeSorted(const Json& value, std::string& out, std::size_t depth) {
    if (value.is_object() && !value.empty()) {
        // Only pointers are sorted, so no subtree is copied. They stay valid because value is not
        // changed during the call.
        std::vector<std::pair<const std::string*, const Json*>> members;
        members.reserve(value.size());
        for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(&it.key(), &it.value());
        std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
        out += "{\n";
        for (std::size_t i = 0; i < members.size(); ++i) {
            out.append((depth + 1) * 2, ' ');
            // Wrapping the key in a Json string lets dump quote and escape it.
            out += scalarText(Json(*members[i].first));
            out += ": ";
            writeSorted(*members[i].second, out, depth + 1);
            out += i + 1 < members.size() ? ",\n" : "\n";
        }
        out.append(depth * 2, ' ');
        out += '}';
    } else if (value.is_array() && !value.empty()) {
        out += "[\n";
        for (std::size_t i = 0; i < value.size(); ++i) {
            out.append((depth + 1) * 2, ' ');
            writeSorted(value[i], out, depth + 1);
            out += i + 1 < value.size() ? ",\n" : "\n";
        }
        out.append(depth * 2, ' ');
        out += ']';
    } else {
        out += scalarText(value);
    }
}

}  // namespace

std::string_view describe(JsonErrorKind kind) {
    switch (kind) {
        case JsonErrorKind::malformed: return "malformed";
        case JsonErrorKind::missingKey: return "missingKey";
        case JsonErrorKind::nullValue: return "nullValue";
        case JsonErrorKind::typeMismatch: return "typeMismatch";
        case JsonErrorKind::outOfRange: return "outOfRange";
        case JsonErrorKind::notInteger: return "notInteger";
        case JsonErrorKind::invalidValue: return "invalidValue";
    }
    return "unknown";
}

JsonReadError::JsonReadError(JsonErrorKind kind, std::string path, std::string message)
    : kind_(kind), path_(std::move(path)), message_(std::move(message)) {
    // With the path "rules[2].port" this gives "Number 70000 does not fit. (at rules[2].port)"; an
    // error at the root has no suffix.
    what_ = path_.empty() ? message_ : message_ + " (at " + path_ + ")";
}

void JsonIn::fail(JsonErrorKind kind, std::string message) const {
    throw JsonReadError(kind, path_, std::move(message));
}

void JsonIn::outOfRange(const std::string& value) const {
    fail(JsonErrorKind::outOfRange, "Number " + value + " does not fit.");
}

// A null gets its own kind, so a caller can tell a null from a value of the wrong type.
void JsonIn::typeMismatch(std::string_view expected) const {
    fail(value_->is_null() ? JsonErrorKind::nullValue : JsonErrorKind::typeMismatch,
         "Expected " + std::string(expected) + " but found " + typeName(*value_) + " instead.");
}

JsonIn JsonIn::required(std::string_view key) const {
    if (!value_->is_object()) typeMismatch("an object");
    const auto it = value_->find(key);
    if (it == value_->end()) {
        // Thrown directly and not through fail, because the path must name the absent member,
        // while path_ ends at the object that lacks it.
        throw JsonReadError(JsonErrorKind::missingKey, memberPath(path_, key),
                            "No value associated with key \"" + std::string(key) + "\".");
    }
    if (it->is_null()) {
        throw JsonReadError(JsonErrorKind::nullValue, memberPath(path_, key),
                            "Expected a value for key \"" + std::string(key) + "\" but found null instead.");
    }
    return JsonIn(*it, memberPath(path_, key));
}

// A missing member and a null one both read as nothing, but a value that is not an object still
// throws.
std::optional<JsonIn> JsonIn::optional(std::string_view key) const {
    if (!value_->is_object()) typeMismatch("an object");
    const auto it = value_->find(key);
    if (it == value_->end() || it->is_null()) return std::nullopt;
    return JsonIn(*it, memberPath(path_, key));
}

// A value that is not an object gives false and no error. A member holding null counts as
// contained, although optional() returns nothing for it and required() throws.
bool JsonIn::contains(std::string_view key) const {
    return value_->is_object() && value_->find(key) != value_->end();
}

std::vector<std::string> JsonIn::keys() const {
    if (!value_->is_object()) typeMismatch("an object");
    std::vector<std::string> result;
    for (const auto& [key, member] : value_->items()) result.push_back(key);
    return result;
}

std::vector<JsonIn> JsonIn::elements() const {
    if (!value_->is_array()) typeMismatch("an array");
    std::vector<JsonIn> result;
    result.reserve(value_->size());
    std::size_t index = 0;
    for (const auto& element : *value_) {
        result.emplace_back(element, path_ + "[" + std::to_string(index++) + "]");
    }
    return result;
}

bool JsonIn::asBool() const {
    if (!value_->is_boolean()) typeMismatch("a boolean");
    return value_->get<bool>();
}

std::string JsonIn::asString() const {
    if (!value_->is_string()) typeMismatch("a string");
    return value_->get<std::string>();
}

double JsonIn::asDouble() const {
    if (!value_->is_number()) typeMismatch("a number");
    return value_->get<double>();
}

std::int64_t JsonIn::asInt64() const {
    // In nlohmann is_number_integer also holds for unsigned numbers, so these are excluded here
    // and go through the range check below.
    if (value_->is_number_integer() && !value_->is_number_unsigned()) return value_->get<std::int64_t>();
    if (value_->is_number_unsigned()) {
        const auto v = value_->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) outOfRange(std::to_string(v));
        return static_cast<std::int64_t>(v);
    }
    if (value_->is_number_float()) {
        const double d = value_->get<double>();
        // 2.0 is accepted and reads as 2, while 2.5 is refused.
        if (!std::isfinite(d) || d != std::floor(d)) fail(JsonErrorKind::notInteger, "Number is not an integer.");
        // The upper bound is exclusive: 2^63 is exact as a double, but the largest int64, 2^63 -
        // 1, is not and would round up to it. -2^63 itself fits. Casting a double outside this
        // range would be undefined behaviour.
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) outOfRange(value_->dump());
        return static_cast<std::int64_t>(d);
    }
    typeMismatch("a number");
}

std::uint64_t JsonIn::asUInt64() const {
    // Must come before the is_number_integer test, which unsigned numbers pass too: read as int64,
    // a value above 2^63 - 1 would turn negative and be refused.
    if (value_->is_number_unsigned()) return value_->get<std::uint64_t>();
    if (value_->is_number_integer()) {
        const auto v = value_->get<std::int64_t>();
        if (v < 0) outOfRange(std::to_string(v));
        return static_cast<std::uint64_t>(v);
    }
    if (value_->is_number_float()) {
        const double d = value_->get<double>();
        if (!std::isfinite(d) || d != std::floor(d)) fail(JsonErrorKind::notInteger, "Number is not an integer.");
        // The bound is 2^64, the first double too large for the result.
        if (d < 0 || d >= 18446744073709551616.0) outOfRange(value_->dump());
        return static_cast<std::uint64_t>(d);
    }
    typeMismatch("a number");
}

// Library exceptions are replaced by one malformed error, so callers handle a single error type.
// Its path is empty because no position in a value exists yet; empty text ends here too.
Json parseJson(std::string_view text) {
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::exception& error) {
        throw JsonReadError(JsonErrorKind::malformed, {}, "The given data was not valid JSON.");
    }
}

// Sorting makes the text independent of the order in which keys were inserted. No newline follows
// the last bracket.
std::string writeJsonPretty(const Json& value) {
    checkFinite(value);
    std::string out;
    writeSorted(value, out, 0);
    return out;
}

// Keys keep the order in which the Json value iterates them; unlike the pretty form, nothing is
// sorted here.
std::string writeJsonCompact(const Json& value) {
    checkFinite(value);
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json JsonCoder<double>::encode(double v) {
    if (!std::isfinite(v)) throw JsonWriteError("Unable to encode a non-finite number.");
    return v;
}

// A value that is not a string already fails in asString, so invalidValue is left for a string
// that does not parse. No return follows fail because it throws.
Uuid JsonCoder<Uuid>::decode(const JsonIn& in) {
    const std::string text = in.asString();
    if (auto uuid = Uuid::parse(text)) return *uuid;
    in.fail(JsonErrorKind::invalidValue, "Attempted to decode UUID from invalid UUID string.");
}

Bytes JsonCoder<Bytes>::decode(const JsonIn& in) {
    const std::string text = in.asString();
    if (auto bytes = base64Decode(text)) return *bytes;
    in.fail(JsonErrorKind::invalidValue, "Encountered Data is not valid Base64.");
}

Timestamp JsonCoder<Timestamp>::decode(const JsonIn& in) {
    const std::string text = in.asString();
    if (auto date = parseIso8601(text)) return *date;
    in.fail(JsonErrorKind::invalidValue, "Expected date string to be ISO8601-formatted.");
}

}  // namespace corvagate

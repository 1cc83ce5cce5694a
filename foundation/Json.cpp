/*
 * Turns JSON text into an ordered document and documents back into text. On the way in, parseJson
 * drives DocumentBuilder with the parser's events, and JsonIn then walks the finished tree,
 * extending the key path at each step down. A JsonIn only points into that tree, so the document
 * must outlive it. On the way out, the pretty form comes from the recursive writeSorted, while the
 * compact form is checked for non-finite numbers and then left to nlohmann's dump. The decoders at
 * the end read a string through JsonIn and turn a failed conversion into an invalidValue error at
 * its path.
 */
#include "foundation/Json.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace corvagate {
namespace {

// An empty base is the root and gets no leading dot: "" with "rules" gives "rules", and "rules[2]"
// with "subject" gives "rules[2].subject".
std::string memberPath(const std::string& base, std::string_view key) {
    if (base.empty()) return std::string(key);
    return base + "." + std::string(key);
}

// The article belongs to the text because typeMismatch puts it straight into its sentence. Signed,
// unsigned and floating numbers are all "a number", as the difference is one of storage, not of
// JSON type.
std::string typeName(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::object:
            return "an object";
        case Json::value_t::array:
            return "an array";
        case Json::value_t::string:
            return "a string";
        case Json::value_t::boolean:
            return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float:
            return "a number";
        default:
            return "an unsupported value";
    }
}

// nlohmann's dump writes NaN and infinity as null without complaint, so the compact writer has to
// walk the whole value before dumping it.
void checkFinite(const Json& value) {
    if (value.is_number_float() && !std::isfinite(value.get<double>())) {
        throw JsonWriteError("Unable to encode a non-finite number.");
    }
    if (value.is_structured()) {
        for (const auto& element : value) checkFinite(element);
    }
}

// The indent of -1 keeps the result on one line, false leaves non-ASCII characters unescaped, and
// the replace handler stops dump from throwing on invalid UTF-8.
std::string scalarText(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A string as nlohmann's dump writes it (no ASCII escaping of other characters). Pure ASCII, by far
// the common case, is escaped here; anything else goes through nlohmann, so that invalid UTF-8 is
// replaced exactly as it does.
void writeString(std::string_view text, std::string& out) {
    // The whole text is scanned before anything is appended, so the fallback never follows a
    // half-written string. The cast matters where char is signed: bytes from 0x80 up would be
    // negative there and pass as ASCII.
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            out += scalarText(Json(std::string(text)));
            return;
        }
    }
    static constexpr char hex[] = "0123456789abcdef";
    out += '"';
    // Start of the run not yet copied. For a"b, the quote at index 1 copies "a", moves this to 2
    // and writes the escape; the append after the loop then copies "b".
    std::size_t plain = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + plain, i - plain);
        plain = i + 1;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 0xf];
        }
    }
    out.append(text.data() + plain, text.size() - plain);
    out += '"';
}

// The longest 64-bit values, -9223372036854775808 and 18446744073709551615, take 20 characters, so
// the buffer of 24 cannot overflow and the error code needs no check. to_chars writes no
// terminator; result.ptr marks the end.
template <class Integer>
void writeInteger(Integer value, std::string& out) {
    char digits[24];
    const auto result = std::to_chars(std::begin(digits), std::end(digits), value);
    out.append(digits, result.ptr);
}

void writeIndent(std::size_t depth, std::string& out) { out.append(depth * 2, ' '); }

// Writes the value indented by two spaces per level with object keys in byte order: the bytes of
// nlohmann's dump(2) of the same document held in key-sorted maps, without building those maps.
void writeSorted(const Json& value, std::string& out, std::size_t depth) {
    // The first line of a value is not indented here, since the caller has already placed it after
    // a key or an indent. Only the following lines use `depth`, which is what lets
    // appendJsonPretty put a value in the middle of a larger text.
    switch (value.type()) {
        case Json::value_t::object: {
            if (value.empty()) {
                out += "{}";
                return;
            }
            const auto& object = value.get_ref<const Json::object_t&>();
            // Sorting pointers copies no members and leaves the document itself in its own order.
            std::vector<const Json::object_t::value_type*> members;
            members.reserve(object.size());
            for (const auto& member : object) members.push_back(&member);
            // std::string compares bytes as unsigned values, so "Z" sorts before "a" and non-ASCII
            // keys come after ASCII ones, whatever the locale.
            std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
            out += "{\n";
            for (std::size_t i = 0; i < members.size(); ++i) {
                writeIndent(depth + 1, out);
                writeString(members[i]->first, out);
                out += ": ";
                writeSorted(members[i]->second, out, depth + 1);
                out += i + 1 < members.size() ? ",\n" : "\n";
            }
            writeIndent(depth, out);
            out += '}';
            return;
        }
        case Json::value_t::array: {
            if (value.empty()) {
                out += "[]";
                return;
            }
            const auto& array = value.get_ref<const Json::array_t&>();
            out += "[\n";
            for (std::size_t i = 0; i < array.size(); ++i) {
                writeIndent(depth + 1, out);
                writeSorted(array[i], out, depth + 1);
                out += i + 1 < array.size() ? ",\n" : "\n";
            }
            writeIndent(depth, out);
            out += ']';
            return;
        }
        case Json::value_t::string:
            writeString(value.get_ref<const Json::string_t&>(), out);
            return;
        case Json::value_t::boolean:
            out += value.get<bool>() ? "true" : "false";
            return;
        case Json::value_t::null:
            out += "null";
            return;
        case Json::value_t::number_integer:
            writeInteger(value.get<Json::number_integer_t>(), out);
            return;
        case Json::value_t::number_unsigned:
            writeInteger(value.get<Json::number_unsigned_t>(), out);
            return;
        case Json::value_t::number_float:
            // Checked when the number is reached, so on a throw `out` already holds the text
            // before it. writeJsonPretty drops that text with its local string; a caller of
            // appendJsonPretty still has it in its own.
            if (!std::isfinite(value.get<double>())) throw JsonWriteError("Unable to encode a non-finite number.");
            out += scalarText(value);
            return;
        default:
            out += scalarText(value);
            return;
    }
}

// Builds the document from the parser's events, as nlohmann's own builder does (a repeated key
// keeps its first place and takes the last value), and stops at the first value nested deeper than
// any document needs, before the rest is even read. Members and elements gather in scratch lists,
// one per level and kept from one container to the next, and each container is made once at its
// end with its exact size: growing a container of constant keys member by member copies every key
// again at each growth.
class DocumentBuilder {
public:
    // The root is held by reference and assigned only when the outermost value is complete. Each
    // event returns true to go on and false to stop the parser.
    explicit DocumentBuilder(Json& root) : root_(root) {}

    // Tells a stop at the nesting limit from a syntax error, since sax_parse returns false for
    // both.
    bool tooDeep() const noexcept { return tooDeep_; }

    bool null() { return place(Json(nullptr)); }
    bool boolean(bool value) { return place(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return place(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return place(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return place(Json(value)); }
    bool string(Json::string_t& value) { return place(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return place(Json(std::move(value))); }
    bool start_object(std::size_t) { return open(true); }
    bool start_array(std::size_t) { return open(false); }
    // The key waits in its own level until place() takes it, so a nested object with keys of its
    // own does not disturb it.
    bool key(Json::string_t& name) {
        levels_[depth_ - 1].key = std::move(name);
        return true;
    }
    // The depth drops first, so that place() puts the finished object into its parent rather than
    // into itself. For {"a":1,"b":2,"a":3} the result is a = 3, then b = 2.
    bool end_object() {
        Level& level = levels_[--depth_];
        Json object(Json::value_t::object);
        auto& members = object.get_ref<Json::object_t&>();
        members.reserve(level.members.size());
        for (auto& [name, value] : level.members) {
            // A reference of its own: Clang before 16 cannot capture a structured binding.
            const auto& key = name;
            // emplace_back is the plain vector operation beneath the ordered map and does not look
            // for duplicates, so the search must. The name is moved only after the search, because
            // `key` refers to it.
            const auto same = std::find_if(members.begin(), members.end(),
                                           [&key](const auto& member) { return member.first == key; });
            if (same != members.end()) {
                same->second = std::move(value);
            } else {
                members.emplace_back(std::move(name), std::move(value));
            }
        }
        // Without this the next object at the same depth would start with these members. Clearing
        // keeps the capacity for it.
        level.members.clear();
        return place(std::move(object));
    }
    bool end_array() {
        Level& level = levels_[--depth_];
        Json array(Json::value_t::array);
        auto& elements = array.get_ref<Json::array_t&>();
        elements.reserve(level.elements.size());
        std::move(level.elements.begin(), level.elements.end(), std::back_inserter(elements));
        level.elements.clear();
        return place(std::move(array));
    }
    // The parser's position and message are dropped; parseJson reports its own text for every
    // syntax error.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // Scratch space for one nesting depth. The same entry may serve an object and later an array,
    // so it has both lists, and isObject says which one is in use.
    struct Level {
        bool isObject = false;
        std::string key;
        std::vector<std::pair<std::string, Json>> members;
        std::vector<Json> elements;
    };

    // At depth 0 the value is the document itself. Otherwise it joins the innermost open
    // container, and in an object it uses up the pending key, which the next key() call sets anew.
    bool place(Json value) {
        if (depth_ == 0) {
            root_ = std::move(value);
            return true;
        }
        Level& level = levels_[depth_ - 1];
        if (level.isObject) {
            level.members.emplace_back(std::move(level.key), std::move(value));
        } else {
            level.elements.push_back(std::move(value));
        }
        return true;
    }

    bool open(bool isObject) {
        // With the limit at 64, the 64th nested container is still opened at depth 63, and the
        // 65th is refused.
        if (depth_ >= jsonNestingLimit) {
            tooDeep_ = true;
            return false;
        }
        // Grows only when a depth is reached for the first time: [[1],[2]] needs two entries, and
        // the second inner array reuses the first one's. Growth may move the entries, so no
        // reference to a Level may be kept across this call.
        if (levels_.size() <= depth_) levels_.emplace_back();
        levels_[depth_++].isObject = isObject;
        return true;
    }

    Json& root_;
    // levels_[0, depth_) are the containers being read, outermost first; deeper entries wait
    // for reuse.
    std::vector<Level> levels_;
    std::size_t depth_ = 0;
    bool tooDeep_ = false;
};

}  // namespace

std::string_view describe(JsonErrorKind kind) {
    switch (kind) {
        case JsonErrorKind::malformed:
            return "malformed";
        case JsonErrorKind::missingKey:
            return "missingKey";
        case JsonErrorKind::nullValue:
            return "nullValue";
        case JsonErrorKind::typeMismatch:
            return "typeMismatch";
        case JsonErrorKind::outOfRange:
            return "outOfRange";
        case JsonErrorKind::notInteger:
            return "notInteger";
        case JsonErrorKind::invalidValue:
            return "invalidValue";
    }
    // Reached only for a value outside the listed kinds.
    return "unknown";
}

// The full text is put together once, from the members because the parameters have been moved
// from, so what() can hand out a pointer that lives as long as the exception.
JsonReadError::JsonReadError(JsonErrorKind kind, std::string path, std::string message)
    : kind_(kind), path_(std::move(path)), message_(std::move(message)) {
    what_ = path_.empty() ? message_ : message_ + " (at " + path_ + ")";
}

void JsonIn::fail(JsonErrorKind kind, std::string message) const {
    throw JsonReadError(kind, path_, std::move(message));
}

void JsonIn::outOfRange(const std::string& value) const {
    fail(JsonErrorKind::outOfRange, "Number " + value + " does not fit.");
}

// A null is reported as nullValue whatever type was expected, so callers can tell it from a value
// of the wrong type.
void JsonIn::typeMismatch(std::string_view expected) const {
    fail(value_->is_null() ? JsonErrorKind::nullValue : JsonErrorKind::typeMismatch,
         "Expected " + std::string(expected) + " but found " + typeName(*value_) + " instead.");
}

JsonIn JsonIn::required(std::string_view key) const {
    if (!value_->is_object()) typeMismatch("an object");
    const auto it = value_->find(key);
    if (it == value_->end()) {
        // Thrown directly rather than through fail(), which would name the enclosing object's path
        // instead of the member's.
        throw JsonReadError(JsonErrorKind::missingKey, memberPath(path_, key),
                            "No value associated with key \"" + std::string(key) + "\".");
    }
    if (it->is_null()) {
        throw JsonReadError(JsonErrorKind::nullValue, memberPath(path_, key),
                            "Expected a value for key \"" + std::string(key) + "\" but found null instead.");
    }
    return JsonIn(*it, memberPath(path_, key));
}

std::optional<JsonIn> JsonIn::optional(std::string_view key) const {
    // Checked before the lookup, so that a value of the wrong type is an error and not mistaken
    // for an absent member.
    if (!value_->is_object()) typeMismatch("an object");
    const auto it = value_->find(key);
    if (it == value_->end() || it->is_null()) return std::nullopt;
    return JsonIn(*it, memberPath(path_, key));
}

// Differs from optional() in two ways: a member that is null counts as present, and a value that
// is not an object gives false instead of failing.
bool JsonIn::contains(std::string_view key) const { return value_->is_object() && value_->find(key) != value_->end(); }

std::vector<std::string> JsonIn::keys() const {
    if (!value_->is_object()) typeMismatch("an object");
    std::vector<std::string> result;
    for (const auto& [key, member] : value_->items()) result.push_back(key);
    return result;
}

// Elements that are null are handed out like the others; it is up to the element's decoder to
// accept them. The third element under "rules" gets the path "rules[2]".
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

// Integers are accepted too, rounded to the nearest double beyond 2^53: 9007199254740993 reads as
// 9007199254740992.
double JsonIn::asDouble() const {
    if (!value_->is_number()) typeMismatch("a number");
    return value_->get<double>();
}

std::int64_t JsonIn::asInt64() const {
    // is_number_integer is also true for unsigned values, which is how the parser stores
    // non-negative integers, so these are excluded here and range-checked below.
    if (value_->is_number_integer() && !value_->is_number_unsigned()) return value_->get<std::int64_t>();
    if (value_->is_number_unsigned()) {
        const auto v = value_->get<std::uint64_t>();
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) outOfRange(std::to_string(v));
        return static_cast<std::int64_t>(v);
    }
    if (value_->is_number_float()) {
        const double d = value_->get<double>();
        // 3.0 and 1e3 count as integers, 2.5 does not. Infinity equals its own floor, so it needs
        // the separate finite test.
        if (!std::isfinite(d) || d != std::floor(d)) fail(JsonErrorKind::notInteger, "Number is not an integer.");
        // The bounds are -2^63, included, and 2^63, excluded. The largest int64 has no exact
        // double and would round up to 2^63, so a comparison with it would let 2^63 through to a
        // cast that is undefined.
        if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) outOfRange(value_->dump());
        return static_cast<std::int64_t>(d);
    }
    typeMismatch("a number");
}

std::uint64_t JsonIn::asUInt64() const {
    if (value_->is_number_unsigned()) return value_->get<std::uint64_t>();
    // Unsigned values have returned already, so this is a signed one, which fits unless it is
    // negative.
    if (value_->is_number_integer()) {
        const auto v = value_->get<std::int64_t>();
        if (v < 0) outOfRange(std::to_string(v));
        return static_cast<std::uint64_t>(v);
    }
    if (value_->is_number_float()) {
        const double d = value_->get<double>();
        if (!std::isfinite(d) || d != std::floor(d)) fail(JsonErrorKind::notInteger, "Number is not an integer.");
        // The upper bound is 2^64, excluded for the same reason as in asInt64. Negative zero is
        // not below 0 and reads as 0.
        if (d < 0 || d >= 18446744073709551616.0) outOfRange(value_->dump());
        return static_cast<std::uint64_t>(d);
    }
    typeMismatch("a number");
}

Json parseJson(std::string_view text) {
    Json document;
    DocumentBuilder builder(document);
    bool complete = false;
    try {
        // The parser requires the whole text to be used up, so anything but white space after the
        // value makes this false.
        complete = Json::sax_parse(text.data(), text.data() + text.size(), &builder);
    } catch (const nlohmann::json::exception&) {
        complete = false;
    }
    // Tested first, because stopping at the limit also leaves `complete` false and would otherwise
    // get the general message.
    if (builder.tooDeep()) {
        throw JsonReadError(
            JsonErrorKind::malformed, {},
            "The given data was not valid JSON: nested deeper than " + std::to_string(jsonNestingLimit) + " levels.");
    }
    if (!complete) throw JsonReadError(JsonErrorKind::malformed, {}, "The given data was not valid JSON.");
    return document;
}

std::string writeJsonPretty(const Json& value) {
    std::string out;
    writeSorted(value, out, 0);
    return out;
}

void appendJsonPretty(const Json& value, std::size_t depth, std::string& out) { writeSorted(value, out, depth); }

std::string writeJsonCompact(const Json& value) {
    checkFinite(value);
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void appendJsonString(std::string_view text, std::string& out) { writeString(text, out); }

Json JsonCoder<double>::encode(double v) {
    // Fails while the document is being built; the writers check again because a Json can be
    // filled without this coder.
    if (!std::isfinite(v)) throw JsonWriteError("Unable to encode a non-finite number.");
    return v;
}

// A value that is not a string fails in asString with typeMismatch or nullValue; only a string
// that does not parse is an invalidValue. The Bytes and Timestamp decoders follow the same
// pattern, and none needs a final return because fail() never returns.
Uuid JsonCoder<Uuid>::decode(const JsonIn& in) {
    const std::string text = in.asString();
    if (auto uuid = Uuid::parse(text)) return *uuid;
    in.fail(JsonErrorKind::invalidValue, "Attempted to decode UUID from invalid UUID string.");
}

Bytes JsonCoder<Bytes>::decode(const JsonIn& in) {
    const std::string text = in.asString();
    // Tests whether there is a result, not its length, so data of zero bytes is still a valid
    // value.
    if (auto bytes = base64Decode(text)) return *bytes;
    in.fail(JsonErrorKind::invalidValue, "Encountered Data is not valid Base64.");
}

Timestamp JsonCoder<Timestamp>::decode(const JsonIn& in) {
    const std::string text = in.asString();
    if (auto date = parseIso8601(text)) return *date;
    in.fail(JsonErrorKind::invalidValue, "Expected date string to be ISO8601-formatted.");
}

}  // namespace corvagate

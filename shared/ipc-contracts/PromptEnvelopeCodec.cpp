/*
 * Turns the two prompt envelopes into compact JSON and back, driven at compile time by each type's
 * field list. Writing is one recursive template that appends to a string. Reading takes two
 * passes: a collector turns the parser's events into a flat token list, then a cursor walks that
 * list and a recursive template fills the value. The reader answers only with a whole value or
 * nothing; in the latter case the decoders at the end read the same text again through the generic
 * document, which gives the final answer or the error.
 */
#include "ipc-contracts/PromptEnvelopeCodec.hpp"

#include <array>
#include <charconv>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core-models/Selector.hpp"
#include "foundation/Base64.hpp"
#include "foundation/Dates.hpp"
#include "foundation/FieldTraits.hpp"
#include "foundation/Fields.hpp"
#include "foundation/Shared.hpp"
#include "foundation/Text.hpp"
#include "foundation/Uuid.hpp"

namespace corvagate {
namespace {

using detail::IsOptional;
using detail::IsSequence;
using detail::IsShared;
using detail::ListedRecord;

template <class T>
struct IsTextMap : std::false_type {};
// Only maps keyed by std::string count, since a JSON object's keys are texts; a map with another
// key type would not take the object branches below.
template <class T>
struct IsTextMap<std::map<std::string, T>> : std::true_type {};

// ---- Writing -----------------------------------------------------------------------------------
//
// Each value is written as JsonCoder<T>::encode would build it and writeJsonCompact would then
// write it: objects in field order with absent optionals left out, no white space.

template <class T>
void write(const T& value, std::string& out);

// Writes one member with its separator. first is shared by all the fields of a record and tells
// whether a comma is due.
template <class T, class M>
void writeField(const T& record, const Field<T, M>& f, bool& first, std::string& out) {
    const M& value = record.*f.member;
    if constexpr (IsOptional<M>::value) {
        // Returns before first is touched: with a absent and b equal to 1 the record is {"b":1},
        // where clearing first too early would give {,"b":1}.
        if (!value) return;
    }
    if (!first) out += ',';
    first = false;
    appendJsonString(f.key, out);
    out += ':';
    write(value, out);
}

// A defaulted field is written even when it holds its default; only an absent optional in a plain
// field is left out.
template <class T, class M>
void writeField(const T& record, const DefaultedField<T, M>& f, bool& first, std::string& out) {
    if (!first) out += ',';
    first = false;
    appendJsonString(f.key, out);
    out += ':';
    write(record.*f.member, out);
}

// The branches are tried in order and the first that fits T is compiled, so a type that meets
// several of the tests is written by the earliest.
template <class T>
void write(const T& value, std::string& out) {
    if constexpr (detail::PlainJsonScalar<T>) {
        detail::appendJsonScalar(value, out);
    } else if constexpr (std::same_as<T, double>) {
        // Goes through the generic coder and writer, so that a number's digits, and the values
        // refused, are the same as there.
        out += writeJsonCompact(JsonCoder<double>::encode(value));
    } else if constexpr (IsOptional<T>::value) {
        if (value) {
            write(*value, out);
        } else {
            // Reached for an optional that is not a plain field, such as an array element: it has
            // a place to hold, so it cannot be left out.
            out += "null";
        }
    } else if constexpr (IsShared<T>::value) {
        write(*value, out);
    } else if constexpr (IsSequence<T>::value) {
        out += '[';
        bool first = true;
        for (const auto& element : value) {
            if (!first) out += ',';
            first = false;
            write(element, out);
        }
        out += ']';
    } else if constexpr (IsTextMap<T>::value) {
        out += '{';
        bool first = true;
        for (const auto& [key, element] : value) {
            if (!first) out += ',';
            first = false;
            appendJsonString(key, out);
            out += ':';
            write(element, out);
        }
        out += '}';
    } else if constexpr (SelectorValue<T>) {
        // A selector becomes an object with one key, the raw name of the case it holds, and that
        // case's struct as the value.
        std::visit(
            [&out](const auto& selected) {
                out += '{';
                appendJsonString(rawValue(selected.kind), out);
                out += ':';
                write(selected, out);
                out += '}';
            },
            value.selectorCase());
    } else if constexpr (ListedRecord<T>) {
        out += '{';
        bool first = true;
        // The comma fold runs left to right, which gives the keys the order of the field list.
        std::apply([&](const auto&... f) { (writeField(value, f, first, out), ...); }, T::fields());
        out += '}';
    } else {
        // The condition depends on T, so it fails only when this branch is compiled for some type,
        // and not for the template as such.
        static_assert(sizeof(T) == 0, "a type with a coder of its own needs its own writer here");
    }
}

// ---- Reading -----------------------------------------------------------------------------------
//
// The parser's events are kept as a flat list of tokens (texts in one buffer), and the value is
// read from that list by the types' field lists. Anything the generic reading would not take as it
// stands makes the read give up: a wrong type, a missing required key, null where a value is
// required, a repeated key, a number out of range or written with a fraction, a text that does not
// read as its type, nesting deeper than the generic reading allows. Keys no field names are skipped
// whole, as the generic reading ignores them.

struct Token {
    enum class Kind : std::uint8_t {
        null,
        boolean,
        negative,  // an integer below zero
        unsignedInteger,
        fraction,  // a number written with a fraction or an exponent
        string,
        key,
        beginObject,
        endObject,
        beginArray,
        endArray,
    };
    // kind and flag must stay the first two members: the collector builds tokens as Token{kind}
    // and Token{kind, value}.
    Kind kind = Kind::null;
    bool flag = false;
    std::int64_t negative = 0;
    std::uint64_t unsignedInteger = 0;
    double fraction = 0;
    std::size_t offset = 0;  // texts: where in the buffer; containers: the index of the closing token
    std::size_t length = 0;
};

// Receives the parser's events; the method names and signatures are those the library's SAX
// interface calls for. A method that returns false stops the parse, and sax_parse then returns
// false as well.
class TokenCollector {
public:
    std::vector<Token> tokens;
    // Tokens refer to this buffer by offset and length and not by pointer, because it moves as it
    // grows.
    std::string texts;

    bool null() { return add(Token::Kind::null); }
    bool boolean(bool value) {
        tokens.push_back(Token{Token::Kind::boolean, value});
        return true;
    }
    // The parser calls this for integers written with a minus sign, so -0 arrives here too, with
    // the value 0.
    bool number_integer(Json::number_integer_t value) {
        Token token{Token::Kind::negative};
        token.negative = value;
        tokens.push_back(token);
        return true;
    }
    bool number_unsigned(Json::number_unsigned_t value) {
        Token token{Token::Kind::unsignedInteger};
        token.unsignedInteger = value;
        tokens.push_back(token);
        return true;
    }
    // The parser also reports an integer too large for 64 bits here. 18446744073709551616 is
    // therefore refused where an integer is wanted, and read as a rounded value where a double is.
    bool number_float(Json::number_float_t value, const Json::string_t&) {
        Token token{Token::Kind::fraction};
        token.fraction = value;
        tokens.push_back(token);
        return true;
    }
    bool string(Json::string_t& value) { return addText(Token::Kind::string, value); }
    bool key(Json::string_t& value) { return addText(Token::Kind::key, value); }
    bool binary(Json::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(Token::Kind::beginObject); }
    bool start_array(std::size_t) { return open(Token::Kind::beginArray); }
    bool end_object() { return close(Token::Kind::endObject); }
    bool end_array() { return close(Token::Kind::endArray); }
    // The error's position and text are dropped: the generic reading that follows a refusal
    // produces its own.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    bool add(Token::Kind kind) {
        tokens.push_back(Token{kind});
        return true;
    }
    bool addText(Token::Kind kind, const std::string& value) {
        Token token{kind};
        token.offset = texts.size();
        token.length = value.size();
        texts += value;
        tokens.push_back(token);
        return true;
    }
    bool open(Token::Kind kind) {
        // Bounding the depth here also bounds the recursion of the second pass, which goes no
        // deeper than the containers the tokens describe.
        if (open_.size() >= jsonNestingLimit) return false;
        open_.push_back(tokens.size());
        return add(kind);
    }
    bool close(Token::Kind kind) {
        // The size before the push is the index the closing token is about to get, so this has to
        // come before add. open_ is not empty here, since the parser reports an end only for a
        // container it has opened.
        tokens[open_.back()].offset = tokens.size();
        open_.pop_back();
        return add(kind);
    }

    // The indices of the opening tokens not closed yet, innermost last.
    std::vector<std::size_t> open_;
};

// A forward-only position in the collected tokens. It holds references, so the collector must
// outlive it and stay unchanged, which also keeps the views from text valid after the cursor has
// moved on.
class Cursor {
public:
    Cursor(const std::vector<Token>& tokens, const std::string& texts) : tokens_(tokens), texts_(texts) {}

    bool atEnd() const noexcept { return at_ == tokens_.size(); }
    bool is(Token::Kind kind) const noexcept { return at_ < tokens_.size() && tokens_[at_].kind == kind; }
    // Valid only before the end; is checks the bound, so callers ask it first.
    const Token& token() const { return tokens_[at_]; }
    std::string_view text() const { return std::string_view(texts_).substr(token().offset, token().length); }
    void next() noexcept { ++at_; }
    // Takes the token when it is of `kind`.
    bool take(Token::Kind kind) noexcept {
        if (!is(kind)) return false;
        ++at_;
        return true;
    }
    // Must stand on a value, as it does right after a key: the parser does not report a key
    // without one.
    void skipValue() noexcept {
        const Token::Kind kind = tokens_[at_].kind;
        // For {"a":[1]} the tokens are 0 object, 1 key, 2 array, 3 number, 4 array end, 5 object
        // end. Token 2 has offset 4, so skipping it lands on 5 without visiting what lies between.
        at_ = kind == Token::Kind::beginObject || kind == Token::Kind::beginArray ? tokens_[at_].offset + 1 : at_ + 1;
    }

private:
    const std::vector<Token>& tokens_;
    const std::string& texts_;
    std::size_t at_ = 0;
};

// Declared ahead because the field, record and selector readers call it for their members, and it
// calls them in turn.
template <class T>
bool read(Cursor& in, T& value);

// Reads an integer token only if it fits the target: 300 is refused for an 8-bit member and not
// cut down to 44. The value is set and the token consumed only after the range check.
template <class Integer>
bool readInteger(Cursor& in, Integer& value) {
    if (in.is(Token::Kind::unsignedInteger)) {
        const std::uint64_t number = in.token().unsignedInteger;
        if (number > static_cast<std::uint64_t>(std::numeric_limits<Integer>::max())) return false;
        value = static_cast<Integer>(number);
    } else if (in.is(Token::Kind::negative)) {
        const std::int64_t number = in.token().negative;
        if constexpr (std::is_unsigned_v<Integer>) {
            if (number < 0) return false;  // "-0" reads as 0
        } else {
            if (number < static_cast<std::int64_t>(std::numeric_limits<Integer>::min())) return false;
        }
        // For an unsigned target only zero gets this far, so the cast loses nothing.
        value = static_cast<Integer>(number);
    } else {
        return false;
    }
    in.next();
    return true;
}

// A string token's text handed to `convert`, which says whether it reads.
template <class Convert>
bool readString(Cursor& in, Convert convert) {
    if (!in.is(Token::Kind::string)) return false;
    if (!convert(in.text())) return false;
    in.next();
    return true;
}

template <class T, class M>
bool readField(Cursor& in, T& record, const Field<T, M>& f) {
    M& member = record.*f.member;
    // An optional reads null as absent; any other field refuses it.
    if constexpr (IsOptional<M>::value) {
        return read(in, member);
    } else {
        return !in.is(Token::Kind::null) && read(in, member);
    }
}

// Null and a missing key both give the fallback; finishUnseen handles the missing key.
template <class T, class M>
bool readField(Cursor& in, T& record, const DefaultedField<T, M>& f) {
    if (in.take(Token::Kind::null)) {
        record.*f.member = f.fallback;
        return true;
    }
    return read(in, record.*f.member);
}

// A field whose key was not there: an optional is absent, a defaulted field takes its default, any
// other field is missing.
template <class T, class M>
bool finishUnseen(T& record, const Field<T, M>& f) {
    if constexpr (IsOptional<M>::value) {
        (record.*f.member).reset();
        return true;
    } else {
        return false;
    }
}

template <class T, class M>
bool finishUnseen(T& record, const DefaultedField<T, M>& f) {
    record.*f.member = f.fallback;
    return true;
}

// Reads an object's keys in whatever order they come, then settles the fields that had no key. On
// failure the record may be partly filled, and the caller has to discard it.
template <class T>
bool readRecord(Cursor& in, T& record) {
    if (!in.take(Token::Kind::beginObject)) return false;
    const auto fields = T::fields();
    constexpr std::size_t count = std::tuple_size_v<decltype(T::fields())>;
    // One mark for each field, in field list order. It catches a repeated key and afterwards tells
    // which fields are still to be settled.
    std::array<bool, count> seen{};
    bool good = true;
    while (good && in.is(Token::Kind::key)) {
        const std::string_view name = in.text();
        in.next();
        bool known = false;
        // The name is known only at run time but each field has its own type, so the fold compares
        // it with every key in turn and calls readField on the match. Once known is set, the
        // remaining comparisons are skipped. A field already marked makes good false before
        // anything is read a second time.
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((void)(!known && name == std::get<I>(fields).key &&
                    (known = true, good = !seen[I] && (seen[I] = true, readField(in, record, std::get<I>(fields))))),
             ...);
        }
        (std::make_index_sequence<count>{});
        // Unknown keys are not marked, so one that stands twice is skipped twice and does not fail
        // the read.
        if (!known) in.skipValue();
    }
    if (!good || !in.take(Token::Kind::endObject)) return false;
    // Settles the unmarked fields; good stops the work at the first required field that is
    // missing.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        ((void)(seen[I] || (good = good && finishUnseen(record, std::get<I>(fields)))), ...);
    }
    (std::make_index_sequence<count>{});
    return good;
}

// Reads an object that must name exactly one known case. Unknown keys beside it are skipped, and
// an object without a known case is refused at the end.
template <class T>
bool readSelector(Cursor& in, T& value) {
    if (!in.take(Token::Kind::beginObject)) return false;
    // The position of a name here is used as the index of its alternative in T::Case, so the two
    // lists must keep the same order. Being constexpr, its size can also form the index sequence
    // below.
    static constexpr auto names = T::caseNames();
    bool found = false;
    while (in.is(Token::Kind::key)) {
        const std::string_view name = in.text();
        in.next();
        std::size_t index = 0;
        while (index < names.size() && names[index] != name) ++index;
        if (index == names.size()) {
            in.skipValue();
            continue;
        }
        if (found) return false;  // a second case, or the same one again
        found = true;
        bool good = false;
        // Turns the run-time index into a compile-time one: the fold tests each I, and only the
        // matching one creates its case struct and reads into it.
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((void)(I == index && (good =
                                       [&] {
                                           std::variant_alternative_t<I, typename T::Case> selected{};
                                           // Null is refused before read sees it, so a case cannot
                                           // be selected without a value.
                                           if (in.is(Token::Kind::null) || !read(in, selected)) return false;
                                           value = T(std::move(selected));
                                           return true;
                                       }())),
             ...);
        }
        (std::make_index_sequence<names.size()>{});
        if (!good) return false;
    }
    return found && in.take(Token::Kind::endObject);
}

// The reading counterpart of write, with the branch chosen by type in the same way. It returns
// false at the first thing that does not fit and may leave value half filled.
template <class T>
bool read(Cursor& in, T& value) {
    // bool comes before the integer branch because it is an integral type as well; otherwise true
    // and false would be refused and numbers taken.
    if constexpr (std::same_as<T, bool>) {
        if (!in.is(Token::Kind::boolean)) return false;
        value = in.token().flag;
        in.next();
        return true;
    } else if constexpr (std::integral<T>) {
        return readInteger(in, value);
    } else if constexpr (std::same_as<T, double>) {
        if (in.is(Token::Kind::fraction)) {
            value = in.token().fraction;
        } else if (in.is(Token::Kind::unsignedInteger)) {
            // A double written without a fraction, such as 3, arrives as an integer token. Above
            // 2^53 the conversion may round.
            value = static_cast<double>(in.token().unsignedInteger);
        } else if (in.is(Token::Kind::negative)) {
            value = static_cast<double>(in.token().negative);
        } else {
            return false;
        }
        in.next();
        return true;
    } else if constexpr (std::same_as<T, std::string>) {
        return readString(in, [&](std::string_view text) {
            value.assign(text);
            return true;
        });
    } else if constexpr (std::same_as<T, Text>) {
        return readString(in, [&](std::string_view text) {
            value = Text(text);
            return true;
        });
    } else if constexpr (std::same_as<T, Uuid>) {
        return readString(in, [&](std::string_view text) {
            const auto parsed = Uuid::parse(text);
            if (parsed) value = *parsed;
            return parsed.has_value();
        });
    } else if constexpr (std::same_as<T, Bytes>) {
        // This branch stands before the one for sequences, so Bytes is read as base64 text and not
        // as an array of numbers.
        return readString(in, [&](std::string_view text) {
            auto decoded = base64Decode(text);
            if (decoded) value = std::move(*decoded);
            return decoded.has_value();
        });
    } else if constexpr (std::same_as<T, Timestamp>) {
        return readString(in, [&](std::string_view text) {
            const auto parsed = parseIso8601(text);
            if (parsed) value = *parsed;
            return parsed.has_value();
        });
    } else if constexpr (RawValueEnumeration<T>) {
        return readString(in, [&](std::string_view text) {
            // A text that names none of the enumeration's values fails the read and is not
            // replaced by a default.
            const auto parsed = fromRawValue<T>(text);
            if (parsed) value = *parsed;
            return parsed.has_value();
        });
    } else if constexpr (IsOptional<T>::value) {
        if (in.take(Token::Kind::null)) {
            value.reset();
            return true;
        }
        // The contained value has to exist before it can be read into. If the read fails, the
        // optional stays engaged, which does no harm since the whole result is dropped.
        value.emplace();
        return read(in, *value);
    } else if constexpr (IsShared<T>::value) {
        // Read into a plain value first and moved in once complete, so the shared member is not
        // set by a failed read.
        typename IsShared<T>::Value shared{};
        if (!read(in, shared)) return false;
        value = std::move(shared);
        return true;
    } else if constexpr (IsSequence<T>::value) {
        if (!in.take(Token::Kind::beginArray)) return false;
        // Looking for the end before each element lets an empty array through. Elements are added
        // to what value already holds, which works because the read starts from fresh values and
        // refuses a repeated field.
        while (!in.take(Token::Kind::endArray)) {
            typename T::value_type element{};
            if (!read(in, element)) return false;
            if constexpr (std::same_as<T, std::vector<typename T::value_type>>) {
                value.push_back(std::move(element));
            } else {
                // Containers other than a vector take their elements by insert, so a set given two
                // equal elements keeps one and the read goes on.
                value.insert(std::move(element));
            }
        }
        return true;
    } else if constexpr (IsTextMap<T>::value) {
        if (!in.take(Token::Kind::beginObject)) return false;
        while (in.is(Token::Kind::key)) {
            std::string key(in.text());
            in.next();
            typename T::mapped_type element{};
            if (in.is(Token::Kind::null) || !read(in, element)) return false;
            // emplace reports a key that is already there, and the read gives up rather than
            // choose between the two values.
            if (!value.emplace(std::move(key), std::move(element)).second) return false;
        }
        return in.take(Token::Kind::endObject);
    } else if constexpr (SelectorValue<T>) {
        return readSelector(in, value);
    } else if constexpr (ListedRecord<T>) {
        return readRecord(in, value);
    } else {
        static_assert(sizeof(T) == 0, "a type with a coder of its own needs its own reader here");
    }
}

// Runs both passes over the text. A partly filled value does not leave this function.
template <class T>
std::optional<T> readDirectly(std::string_view text) {
    TokenCollector collector;
    // A guess of one token for every eight bytes, so 4,000 bytes make room for 500. A wrong guess
    // costs only a regrowth or some spare room.
    collector.tokens.reserve(text.size() / 8);
    try {
        // The parser checks the text up to its end, so anything but white space after the document
        // fails here.
        if (!Json::sax_parse(text.data(), text.data() + text.size(), &collector)) return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    Cursor in(collector.tokens, collector.texts);
    T value{};
    if (!read(in, value) || !in.atEnd()) return std::nullopt;
    return value;
}

template <class T>
std::string encode(const T& value) {
    std::string out;
    // Starting room only, to spare small envelopes the repeated regrowth; the string still grows
    // as needed.
    out.reserve(1024);
    write(value, out);
    return out;
}

}  // namespace

std::string PromptEnvelopeCodec::encodeCompact(const CorvaGatePromptBridgeRequestEnvelope& envelope) {
    return encode(envelope);
}

std::string PromptEnvelopeCodec::encodeCompact(const CorvaGatePromptBridgeResponseEnvelope& envelope) {
    return encode(envelope);
}

std::optional<CorvaGatePromptBridgeRequestEnvelope> PromptEnvelopeCodec::readRequestDirectly(std::string_view text) {
    return readDirectly<CorvaGatePromptBridgeRequestEnvelope>(text);
}

std::optional<CorvaGatePromptBridgeResponseEnvelope> PromptEnvelopeCodec::readResponseDirectly(std::string_view text) {
    return readDirectly<CorvaGatePromptBridgeResponseEnvelope>(text);
}

// These specialisations put the direct writer and reader behind the generic text encoder and
// decoder, so callers of those need not name this codec.
std::string JsonTextEncoder<CorvaGatePromptBridgeRequestEnvelope>::encodeCompact(
    const CorvaGatePromptBridgeRequestEnvelope& envelope) {
    return PromptEnvelopeCodec::encodeCompact(envelope);
}

std::string JsonTextEncoder<CorvaGatePromptBridgeResponseEnvelope>::encodeCompact(
    const CorvaGatePromptBridgeResponseEnvelope& envelope) {
    return PromptEnvelopeCodec::encodeCompact(envelope);
}

CorvaGatePromptBridgeRequestEnvelope JsonTextDecoder<CorvaGatePromptBridgeRequestEnvelope>::decode(
    std::string_view text) {
    // The direct read leaves the text as it was, so the generic reading can start again from its
    // beginning. A refused document is therefore parsed twice.
    if (auto envelope = PromptEnvelopeCodec::readRequestDirectly(text)) return std::move(*envelope);
    return decodeJsonDocument<CorvaGatePromptBridgeRequestEnvelope>(text);
}

CorvaGatePromptBridgeResponseEnvelope JsonTextDecoder<CorvaGatePromptBridgeResponseEnvelope>::decode(
    std::string_view text) {
    // Works as for the request: nothing from the direct read is not yet an error, and only the
    // generic reading decides that.
    if (auto envelope = PromptEnvelopeCodec::readResponseDirectly(text)) return std::move(*envelope);
    return decodeJsonDocument<CorvaGatePromptBridgeResponseEnvelope>(text);
}

}  // namespace corvagate

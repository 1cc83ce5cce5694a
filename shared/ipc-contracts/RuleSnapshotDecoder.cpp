#include "ipc-contracts/RuleSnapshotDecoder.hpp"

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/Uuid.hpp"
#include "platform/base/MappedBuffer.hpp"

namespace corvagate {
namespace {

// The one case of selector type S at `index`, handed to `f` as std::type_identity of its struct.
template <class S, class F>
bool withCase(std::size_t index, F&& f) {
    using Cases = typename S::Case;
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        bool done = false;
        ((I == index ? (void)(done = f(std::type_identity<std::variant_alternative_t<I, Cases>>{})) : void()), ...);
        return done;
    }
    (std::make_index_sequence<std::variant_size_v<Cases>>{});
}

// The texts that repeat across the rules of one reading, each held once: a rule set names a few
// programs and signers thousands of times. Texts are shared only when their bytes are the same
// (a text keeps its bytes). The table stops growing at a limit, so that texts that never repeat
// cost a reading no more than that.
class SharedTexts {
public:
    Text text(std::string_view bytes) {
        if (const auto found = texts_.find(bytes); found != texts_.end()) return *found;
        Text made(bytes);
        if (texts_.size() < limit) texts_.insert(made);
        return made;
    }

private:
    struct BytesHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view bytes) const noexcept { return std::hash<std::string_view>{}(bytes); }
        std::size_t operator()(const Text& text) const noexcept { return (*this)(text.view()); }
    };
    struct SameBytes {
        using is_transparent = void;
        bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
        bool operator()(const Text& a, std::string_view b) const noexcept { return a.view() == b; }
        bool operator()(std::string_view a, const Text& b) const noexcept { return a == b.view(); }
        bool operator()(const Text& a, const Text& b) const noexcept { return a.view() == b.view(); }
    };
    static constexpr std::size_t limit = 4096;
    std::unordered_set<Text, BytesHash, SameBytes> texts_;
};

// Appends the case at `index` with the payload read from a JSON string; false when that case
// carries no text or the text names none of its enumeration's cases. Texts are copied out of the
// parser's buffer, not moved: that buffer grew by doubling, so a moved text would hold up to twice
// its length for as long as the rule lives, and the buffer kept serves the next string.
template <class S>
bool appendText(std::vector<S>& selectors, std::size_t index, std::string& value, SharedTexts* shared) {
    return withCase<S>(index, [&]<class C>(std::type_identity<C>) {
        using P = typename C::Payload;
        if constexpr (std::same_as<P, Text>) {
            selectors.emplace_back(C{shared != nullptr ? shared->text(value) : Text(std::string_view(value))});
            return true;
        } else if constexpr (RawValueEnumeration<P>) {
            const auto raw = fromRawValue<P>(value);
            if (raw) selectors.emplace_back(C{*raw});
            return raw.has_value();
        } else {
            return false;
        }
    });
}

template <class S>
bool appendFlag(std::vector<S>& selectors, std::size_t index, bool value) {
    return withCase<S>(index, [&]<class C>(std::type_identity<C>) {
        if constexpr (std::same_as<typename C::Payload, bool>) {
            selectors.emplace_back(C{value});
            return true;
        } else {
            return false;
        }
    });
}

template <class S>
bool appendNumber(std::vector<S>& selectors, std::size_t index, std::uint64_t value) {
    return withCase<S>(index, [&]<class C>(std::type_identity<C>) {
        using P = typename C::Payload;
        if constexpr (std::integral<P> && !std::same_as<P, bool>) {
            if (value > static_cast<std::uint64_t>(std::numeric_limits<P>::max())) return false;
            selectors.emplace_back(C{static_cast<P>(value)});
            return true;
        } else {
            return false;
        }
    });
}

template <class S>
bool carriesRange(std::size_t index) {
    return withCase<S>(index,
                       []<class C>(std::type_identity<C>) { return std::same_as<typename C::Payload, PortRange>; });
}

template <class S>
std::size_t caseIndexOf(std::string_view key) {
    static constexpr auto names = S::caseNames();
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (names[index] == key) return index;
    }
    return names.size();
}

// Builds the envelope from the parser's events as long as the document is one the generic reading
// accepts as it stands, and stops at the first thing it does not take: a wrong type, a missing or
// repeated key, a value that does not read, a fraction, a level deeper than any document needs.
// Keys it does not know are skipped whole, as the generic reading ignores them.
class Handler {
public:
    // A whole document; its rules' subjects share the texts they repeat through `shared`.
    explicit Handler(SharedTexts* shared) : shared_(shared) {}

    // A document whose rules stand as the numbers 0, 1, 2, ... in this order, `count` of them, each
    // in place of an element read on its own: nothing else may stand in the rules array.
    static Handler forPlaceholders(std::size_t count) {
        Handler handler(nullptr);
        handler.placeholders_ = count;
        return handler;
    }

    // One element of the rules array on its own, read as it is read in its place in a document: two
    // levels deep.
    static Handler forRule(SharedTexts& shared) {
        Handler handler(&shared);
        handler.levels_ = {Level{Frame::envelope}, Level{Frame::rules}};
        return handler;
    }

    bool complete() const noexcept { return complete_; }
    RuleSnapshotEnvelope take() { return RuleSnapshotEnvelope{generatedAt_, std::move(rules_)}; }
    Timestamp generatedAt() const noexcept { return generatedAt_; }
    // The element read by a handler forRule, once the parse is over.
    std::optional<Rule> takeRule() {
        if (levels_.size() != 2 || rules_.size() != 1) return std::nullopt;
        return std::move(rules_.front());
    }

    bool null() {
        switch (valueSlot()) {
            case Slot::ignored:
                return true;
            case Slot::origin:  // null reads as the default, as a missing key does
                rule().origin = RuleOrigin::manual;
                return true;
            case Slot::notes:
                rule().notes.reset();
                return true;
            default:
                return false;
        }
    }

    bool boolean(bool value) {
        switch (valueSlot()) {
            case Slot::ignored:
                return true;
            case Slot::enabled:
                rule().enabled = value;
                return true;
            case Slot::payload:
                return subjectCase() ? appendFlag(rule().subject, caseIndex(), value)
                                     : appendFlag(rule().destination, caseIndex(), value);
            default:
                return false;
        }
    }

    bool number_integer(Json::number_integer_t value) {
        if (value >= 0) return number_unsigned(static_cast<std::uint64_t>(value));
        switch (valueSlot()) {
            case Slot::ignored:
                return true;
            case Slot::priority:
                rule().priority = value;
                return true;
            default:
                return false;
        }
    }

    bool number_unsigned(Json::number_unsigned_t value) {
        constexpr auto portLimit = std::numeric_limits<std::uint16_t>::max();
        if (placeholders_ && !levels_.empty() && levels_.back().frame == Frame::rules) {
            if (value != placeholdersSeen_ || value >= *placeholders_) return false;
            ++placeholdersSeen_;
            return true;
        }
        switch (valueSlot()) {
            case Slot::ignored:
                return true;
            case Slot::priority:
                if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
                rule().priority = static_cast<std::int64_t>(value);
                return true;
            case Slot::payload:
                return subjectCase() ? appendNumber(rule().subject, caseIndex(), value)
                                     : appendNumber(rule().destination, caseIndex(), value);
            case Slot::lowerBound:
                range_.lowerBound = static_cast<std::uint16_t>(value);
                return value <= portLimit;
            case Slot::upperBound:
                range_.upperBound = static_cast<std::uint16_t>(value);
                return value <= portLimit;
            default:
                return false;
        }
    }

    // A fraction or an exponent: left to the generic reading, which takes whole numbers written so.
    bool number_float(Json::number_float_t, const Json::string_t&) { return valueSlot() == Slot::ignored; }

    bool string(Json::string_t& value) {
        switch (valueSlot()) {
            case Slot::ignored:
                return true;
            case Slot::generatedAt:
                if (const auto date = parseIso8601(value)) {
                    generatedAt_ = *date;
                    return true;
                }
                return false;
            case Slot::id:
                if (const auto id = Uuid::parse(value)) {
                    rule().id = *id;
                    return true;
                }
                return false;
            case Slot::name:
                rule().name = Text(std::string_view(value));
                return true;
            case Slot::action:
                return readCase(value, rule().action);
            case Slot::scope:
                return readCase(value, rule().scope);
            case Slot::origin:
                return readCase(value, rule().origin);
            case Slot::notes:
                rule().notes = Text(std::string_view(value));
                return true;
            case Slot::payload:
                // Destinations seldom repeat across rules: their texts are not looked up.
                return subjectCase() ? appendText(rule().subject, caseIndex(), value, shared_)
                                     : appendText(rule().destination, caseIndex(), value, nullptr);
            default:
                return false;
        }
    }

    bool binary(Json::binary_t&) { return false; }

    bool start_object(std::size_t) {
        if (levels_.empty()) return open(Frame::envelope);
        switch (levels_.back().frame) {
            case Frame::rules:
                if (placeholders_) return false;
                rules_.emplace_back();
                return open(Frame::rule);
            case Frame::subjects:
                return open(Frame::subjectSelector);
            case Frame::destinations:
                return open(Frame::destinationSelector);
            case Frame::ignored:
                return open(Frame::ignored);
            default:
                break;
        }
        switch (slot_) {
            case Slot::ignored:
                return open(Frame::ignored);
            case Slot::selectorCase: {
                const Level& selector = levels_.back();
                const Frame frame =
                    selector.frame == Frame::subjectSelector ? Frame::subjectCase : Frame::destinationCase;
                return open(frame, selector.caseIndex);
            }
            case Slot::payload:
                if (subjectCase() || !carriesRange<RuleDestination>(caseIndex())) return false;
                range_ = PortRange{};
                return open(Frame::portRange);
            default:
                return false;
        }
    }

    bool start_array(std::size_t) {
        switch (valueSlot()) {
            case Slot::ignored:
                return open(Frame::ignored);
            case Slot::rules:
                return open(Frame::rules);
            case Slot::subject:
                return open(Frame::subjects);
            case Slot::destination:
                return open(Frame::destinations);
            default:
                return false;
        }
    }

    bool key(Json::string_t& name) {
        Level& level = levels_.back();
        slot_ = slotOf(level, name);
        if (slot_ == Slot::ignored) return true;
        const std::uint32_t bit = bitOf(slot_);
        if ((level.seen & bit) != 0) return false;  // a repeated key, or a second case in a selector
        level.seen |= bit;
        return true;
    }

    bool end_object() {
        const Level level = levels_.back();
        levels_.pop_back();
        switch (level.frame) {
            case Frame::envelope:
                complete_ = has(level, {Slot::generatedAt, Slot::rules}) &&
                            (!placeholders_ || placeholdersSeen_ == *placeholders_);
                return complete_;
            case Frame::rule:
                return has(level, {Slot::id, Slot::enabled, Slot::name, Slot::action, Slot::subject, Slot::destination,
                                   Slot::scope, Slot::priority});
            case Frame::subjectSelector:
            case Frame::destinationSelector:
                return has(level, {Slot::selectorCase});
            case Frame::subjectCase:
            case Frame::destinationCase:
                return has(level, {Slot::payload});
            case Frame::portRange:
                if (!has(level, {Slot::lowerBound, Slot::upperBound})) return false;
                rule().destination.emplace_back(destination_cases::PortRangeCase{range_});
                return true;
            default:
                return true;
        }
    }

    bool end_array() {
        const Frame frame = levels_.back().frame;
        levels_.pop_back();
        // The selectors grew one at a time: a rule of three keeps room for four as long as it
        // lives (at 100,000 rules, megabytes), so each list is cut to its length.
        if (frame == Frame::subjects) fitted(rule().subject);
        if (frame == Frame::destinations) fitted(rule().destination);
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    // The containers, and what the value after a key stands for.
    enum class Frame : std::uint8_t {
        envelope,
        rules,
        rule,
        subjects,
        destinations,
        subjectSelector,
        destinationSelector,
        subjectCase,
        destinationCase,
        portRange,
        ignored,
    };
    enum class Slot : std::uint8_t {
        none,  // no value is taken here
        ignored,
        generatedAt,
        rules,
        id,
        enabled,
        name,
        action,
        subject,
        destination,
        scope,
        origin,
        priority,
        notes,
        selectorCase,
        payload,
        lowerBound,
        upperBound,
    };
    struct Level {
        Frame frame;
        std::size_t caseIndex = 0;  // selectors and their cases: the case named
        std::uint32_t seen = 0;     // bits of the slots whose key was read
    };

    static constexpr std::uint32_t bitOf(Slot slot) { return std::uint32_t{1} << static_cast<unsigned>(slot); }
    static bool has(const Level& level, std::initializer_list<Slot> slots) {
        for (const Slot slot : slots) {
            if ((level.seen & bitOf(slot)) == 0) return false;
        }
        return true;
    }

    static Slot slotOf(Level& level, std::string_view name) {
        switch (level.frame) {
            case Frame::envelope:
                if (name == "generatedAt") return Slot::generatedAt;
                if (name == "rules") return Slot::rules;
                return Slot::ignored;
            case Frame::rule:
                return ruleSlotOf(name);
            case Frame::subjectSelector:
            case Frame::destinationSelector: {
                const bool subjects = level.frame == Frame::subjectSelector;
                const std::size_t index =
                    subjects ? caseIndexOf<RuleSubject>(name) : caseIndexOf<RuleDestination>(name);
                const std::size_t caseCount =
                    subjects ? RuleSubject::caseNames().size() : RuleDestination::caseNames().size();
                if (index == caseCount) return Slot::ignored;
                level.caseIndex = index;
                return Slot::selectorCase;
            }
            case Frame::subjectCase:
            case Frame::destinationCase:
                return name == "_0" ? Slot::payload : Slot::ignored;
            case Frame::portRange:
                if (name == "lowerBound") return Slot::lowerBound;
                if (name == "upperBound") return Slot::upperBound;
                return Slot::ignored;
            default:
                return Slot::ignored;
        }
    }

    static Slot ruleSlotOf(std::string_view name) {
        static constexpr std::pair<std::string_view, Slot> slots[] = {
            {"id", Slot::id},         {"enabled", Slot::enabled}, {"name", Slot::name},
            {"action", Slot::action}, {"subject", Slot::subject}, {"destination", Slot::destination},
            {"scope", Slot::scope},   {"origin", Slot::origin},   {"priority", Slot::priority},
            {"notes", Slot::notes},
        };
        for (const auto& [key, slot] : slots) {
            if (key == name) return slot;
        }
        return Slot::ignored;
    }

    // What the next value stands for: in an object, what its key said; in an array, its element.
    Slot valueSlot() const {
        if (levels_.empty()) return Slot::none;
        switch (levels_.back().frame) {
            case Frame::ignored:
                return Slot::ignored;
            case Frame::rules:
            case Frame::subjects:
            case Frame::destinations:
                return Slot::none;  // elements are objects
            default:
                return slot_;
        }
    }

    bool open(Frame frame, std::size_t caseIndex = 0) {
        if (levels_.size() >= jsonNestingLimit) return false;
        levels_.push_back(Level{frame, caseIndex});
        return true;
    }

    template <class E>
    static bool readCase(const std::string& text, E& into) {
        const auto value = fromRawValue<E>(text);
        if (value) into = *value;
        return value.has_value();
    }

    Rule& rule() { return rules_.back(); }
    template <class S>
    static void fitted(std::vector<S>& selectors) {
        if (selectors.capacity() != selectors.size()) selectors.shrink_to_fit();
    }
    bool subjectCase() const { return levels_.back().frame == Frame::subjectCase; }
    std::size_t caseIndex() const { return levels_.back().caseIndex; }

    SharedTexts* shared_;
    std::vector<Level> levels_;
    Slot slot_ = Slot::none;
    Timestamp generatedAt_{};
    std::vector<Rule> rules_;
    PortRange range_{};
    bool complete_ = false;
    std::optional<std::size_t> placeholders_;
    std::size_t placeholdersSeen_ = 0;
};

template <class H>
bool parse(std::string_view text, H& handler) {
    try {
        return Json::sax_parse(text.data(), text.data() + text.size(), &handler);
    } catch (const nlohmann::json::exception&) {
        return false;
    }
}

std::optional<RuleSnapshotEnvelope> readWhole(std::string_view text) {
    SharedTexts shared;
    Handler handler(&shared);
    if (!parse(text, handler) || !handler.complete()) return std::nullopt;
    return handler.take();
}

// ---- Reuse of the previous document's rules ---------------------------------------------------
//
// Stored rule sets change a rule at a time, and their writers write each rule the same way every
// time, so most elements of a new version are, byte for byte, elements of the one before. The
// document is cut into its rules' elements and the rest, a skeleton in which each element stands
// as its number. The skeleton is read by the parser like any document, which checks that the
// numbers stand exactly where the elements of the root's "rules" array stand, and in order; each
// element is a JSON value read on its own, or taken from the previous version when its bytes are
// that version's element. Putting the elements back in place of their numbers gives the document
// again, so it is read as a whole would be. Finding the elements is a plain scan over the text:
// when it is fooled, the skeleton does not read and the document is read whole.
//
// Of the last version only each element's length and a 128-bit digest of its bytes are kept, not
// its text: at 100,000 rules the text is 40-80 MB, the digests 2.4 MB. Two elements are taken as
// the same when their lengths and digests are; an accidental match of 128 bits does not happen in
// practice, and one made on purpose gains nothing (the digest is keyed with random bits of this
// process, and a matched element is one that was already in a document this process read, which
// whoever writes the file could as well have written there).

constexpr std::size_t npos = std::string_view::npos;

// Held as 32-bit words, so that an element kept with its length takes 20 bytes rather than 24.
struct Digest {
    std::array<std::uint32_t, 4> words;

    static Digest of(std::uint64_t high, std::uint64_t low) {
        return Digest{{static_cast<std::uint32_t>(high >> 32), static_cast<std::uint32_t>(high),
                       static_cast<std::uint32_t>(low >> 32), static_cast<std::uint32_t>(low)}};
    }
    friend bool operator==(const Digest&, const Digest&) = default;
};

struct DigestKey {
    std::uint64_t first;
    std::uint64_t second;
};

const DigestKey& digestKey() {
    static const DigestKey key = [] {
        const Uuid random = Uuid::random();
        DigestKey made{};
        std::memcpy(&made.first, random.bytes.data(), sizeof made.first);
        std::memcpy(&made.second, random.bytes.data() + sizeof made.first, sizeof made.second);
        return made;
    }();
    return key;
}

// Both halves of the 128-bit product folded together: the mixing step of the digest.
__extension__ using Product = unsigned __int128;

std::uint64_t mixed(std::uint64_t a, std::uint64_t b) {
    const Product product = static_cast<Product>(a) * b;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
}

std::uint64_t word(const char* at) {
    std::uint64_t value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// Two lanes of multiply-and-fold over 16 bytes a step, each with its own key and constants, so
// that the two halves are independent 64-bit digests of the same bytes.
Digest digestOf(std::string_view bytes) {
    constexpr std::uint64_t p0 = 0xa0761d6478bd642fULL, p1 = 0xe7037ed1a0b428dbULL, p2 = 0x8ebc6af09c88c6e3ULL,
                            p3 = 0x589965cc75374cc3ULL;
    const DigestKey& key = digestKey();
    std::uint64_t a = key.first ^ bytes.size(), b = key.second ^ (bytes.size() * p2);
    const char* at = bytes.data();
    std::size_t left = bytes.size();
    for (; left >= 16; at += 16, left -= 16) {
        const std::uint64_t w0 = word(at), w1 = word(at + 8);
        a = mixed(w0 ^ p0 ^ a, w1 ^ p1);
        b = mixed(w1 ^ p2 ^ b, w0 ^ p3);
    }
    char tail[16] = {};
    std::memcpy(tail, at, left);
    const std::uint64_t w0 = word(tail), w1 = word(tail + 8);
    a = mixed(w0 ^ p0 ^ a, w1 ^ p1 ^ left);
    b = mixed(w1 ^ p2 ^ b, w0 ^ p3 ^ left);
    return Digest::of(mixed(a ^ p2, b ^ p0 ^ key.second), mixed(b ^ p3, a ^ p1 ^ key.first));
}

// An element of the last version as it is kept: its length and the digest of its bytes.
struct KeptElement {
    std::uint32_t length;  // an element longer than this can hold is read whole
    Digest digest;
};
static_assert(sizeof(KeptElement) == 20);

// The kept elements and their sources are numbered in 32 bits: a document of four billion
// elements would not fit in memory.
using ElementIndex = std::uint32_t;
constexpr ElementIndex noElement = ~ElementIndex{0};

// The last document read through the skeleton: its rules' elements and their rules.
struct Previous {
    std::vector<KeptElement> elements;
    RuleList rules;  // rules[i] is read from elements[i]
};

bool isWhitespace(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

std::size_t skipWhitespace(std::string_view text, std::size_t at) {
    while (at < text.size() && isWhitespace(text[at])) ++at;
    return at;
}

// Past the string that opens at `at`, or npos.
std::size_t skipString(std::string_view text, std::size_t at) {
    for (++at; at < text.size(); ++at) {
        if (text[at] == '\\') {
            ++at;
        } else if (text[at] == '"') {
            return at + 1;
        }
    }
    return npos;
}

// Past the value that starts at `at`, or npos; nothing but strings and brackets is looked at.
std::size_t skipValue(std::string_view text, std::size_t at) {
    if (at >= text.size()) return npos;
    if (text[at] == '"') return skipString(text, at);
    if (text[at] != '{' && text[at] != '[') {
        while (at < text.size() && !isWhitespace(text[at]) && text[at] != ',' && text[at] != ']' && text[at] != '}') {
            ++at;
        }
        return at;
    }
    std::size_t depth = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') {
            at = skipString(text, at);
            if (at == npos) return npos;
            continue;
        }
        if (c == '{' || c == '[') {
            ++depth;
        } else if ((c == '}' || c == ']') && --depth == 0) {
            return at + 1;
        }
        ++at;
    }
    return npos;
}

// ---- The document seen through a window --------------------------------------------------------
//
// The reuse reads a document once from start to end: the elements are found, compared and read in
// order, and the skeleton is put together in order. So the document need not be held whole: it is
// seen through a window of its bytes that slides forward, kept from one version to the next (fresh
// memory for every version costs more than the reading on some machines), and grown only for a
// value longer than it. Bytes the window lets go of are appended to the skeleton first, unless they
// were passed over as an element.

class Window {
public:
    // A whole text in memory: nothing to slide.
    Window(std::string_view text, platform::MappedBuffer& skeleton)
        : data_(text.data()), filled_(text.size()), ended_(true), skeleton_(&skeleton) {}

    // The reader's document through `buffer`, made `size` bytes long where it is not yet.
    Window(DocumentReader& reader, platform::MappedBuffer& buffer, std::size_t size, platform::MappedBuffer& skeleton)
        : reader_(&reader), buffer_(&buffer), skeleton_(&skeleton) {
        if (buffer.size() < size) buffer.resize(size);
        data_ = buffer.data();
    }

    // The bytes from `at` on that the window holds once it holds `length` of them, or all there are
    // where the document ends first. What lies before `at` may be let go.
    std::string_view from(std::uint64_t at, std::size_t length) {
        if (at + length > base_ + filled_ && !ended_) slideTo(at, length);
        if (at >= base_ + filled_) return {};
        return {data_ + (at - base_), static_cast<std::size_t>(base_ + filled_ - at)};
    }

    // Whether the document is known to end at `at`.
    bool endsAt(std::uint64_t at) const noexcept { return ended_ && at == base_ + filled_; }

    // Puts `text` in the skeleton in place of the bytes from `offset` to `end`, which the window holds.
    void replace(std::uint64_t offset, std::uint64_t end, std::string_view text) {
        copyUpTo(offset);
        skeleton_->append(text);
        copied_ = end;
    }

    // Appends the rest of the document to the skeleton.
    void finish() {
        while (!ended_) slideTo(base_ + filled_, 1);
        copyUpTo(base_ + filled_);
    }

private:
    void copyUpTo(std::uint64_t at) {
        if (copied_ >= at) return;
        skeleton_->append(std::string_view(data_ + (copied_ - base_), static_cast<std::size_t>(at - copied_)));
        copied_ = at;
    }

    void slideTo(std::uint64_t at, std::size_t length) {
        copyUpTo(at);
        const std::size_t kept = static_cast<std::size_t>(base_ + filled_ - at);
        std::memmove(buffer_->data(), data_ + (at - base_), kept);
        base_ = at;
        filled_ = kept;
        if (length > buffer_->size()) {
            buffer_->resize(std::max(length, buffer_->size() * 2));
            data_ = buffer_->data();
        }
        while (filled_ < length && !ended_) {
            const std::size_t count =
                reader_->readAt(base_ + filled_, std::span(buffer_->data() + filled_, buffer_->size() - filled_));
            if (count == 0) ended_ = true;
            filled_ += count;
        }
    }

    DocumentReader* reader_ = nullptr;
    platform::MappedBuffer* buffer_ = nullptr;
    const char* data_ = nullptr;
    std::uint64_t base_ = 0;  // the document's offset of data_[0]
    std::size_t filled_ = 0;  // the bytes held from base_ on
    bool ended_ = false;      // the window reaches the document's end
    platform::MappedBuffer* skeleton_;
    std::uint64_t copied_ = 0;  // the skeleton holds everything before this
};

constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();

std::uint64_t skipWhitespace(Window& window, std::uint64_t at) {
    while (true) {
        const std::string_view bytes = window.from(at, 1);
        const std::size_t skipped = skipWhitespace(bytes, 0);
        at += skipped;
        if (skipped < bytes.size() || bytes.empty()) return at;
    }
}

// Past the value that starts at `at`, or `none`; the window then holds the whole value.
std::uint64_t skipValue(Window& window, std::uint64_t at) {
    std::size_t length = 1;
    while (true) {
        const std::string_view bytes = window.from(at, length);
        const std::size_t end = skipValue(bytes, 0);
        // A number or a literal that reaches the window's edge may go on past it.
        const bool whole = window.endsAt(at + bytes.size());
        if (end != npos && (end < bytes.size() || whole)) return at + end;
        if (whole) return none;
        length = bytes.size() + 1;
    }
}

// The first byte at `at`, or 0 where the document ends.
char byteAt(Window& window, std::uint64_t at) {
    const std::string_view bytes = window.from(at, 1);
    return bytes.empty() ? '\0' : bytes.front();
}

// Where the root object's "rules" array opens, or `none`.
std::uint64_t rulesArray(Window& window) {
    std::uint64_t at = skipWhitespace(window, 0);
    if (byteAt(window, at) != '{') return none;
    ++at;
    while (true) {
        at = skipWhitespace(window, at);
        if (byteAt(window, at) != '"') return none;
        const std::uint64_t keyEnd = skipValue(window, at);
        if (keyEnd == none) return none;
        const auto keyLength = static_cast<std::size_t>(keyEnd - at);
        const bool rules = window.from(at, keyLength).substr(1, keyLength - 2) == "rules";
        at = skipWhitespace(window, keyEnd);
        if (byteAt(window, at) != ':') return none;
        at = skipWhitespace(window, at + 1);
        if (rules) return byteAt(window, at) == '[' ? at : none;
        const std::uint64_t end = skipValue(window, at);
        if (end == none) return none;
        at = skipWhitespace(window, end);
        if (byteAt(window, at) != ',') return none;
        ++at;
    }
}

// The `length` bytes at `at`, or fewer where the document ends first.
std::string_view bytesAt(Window& window, std::uint64_t at, std::size_t length) {
    return window.from(at, length).substr(0, length);
}

// Whether the document at `at` holds the previous element `index` (then its digest is in `digest`).
// A JSON value ends where its bytes say, so the same bytes there are that element and no longer one.
bool sameBytes(Window& window, std::uint64_t at, const Previous& previous, std::size_t index, Digest& digest) {
    const KeptElement& element = previous.elements[index];
    const std::string_view bytes = bytesAt(window, at, element.length);
    if (bytes.size() < element.length) return false;
    digest = digestOf(bytes);
    return digest == element.digest;
}

// Memory kept from one document to the next: the window, and the skeleton (some 6 bytes an element).
struct Scratch {
    platform::MappedBuffer window;
    platform::MappedBuffer skeleton;
    std::size_t lastSkeletonSize = 0;
};

// The document read through its skeleton, updating `previous` to it; nothing when it is not shaped
// as expected or does not read as it stands (`previous` is then left as it was). Elements are
// expected to follow the previous version's order, with some added, changed or removed.
std::optional<RuleSnapshotEnvelope> readReusing(Window& window, const platform::MappedBuffer& skeleton,
                                                Previous& previous) {
    std::uint64_t at = rulesArray(window);
    if (at == none) return std::nullopt;

    // The new document's elements and their rules, in order: each rule is the previous version's
    // where its element repeats one, else read on its own straight into its place.
    Previous updated;
    SharedTexts shared;
    updated.elements.reserve(previous.elements.size() + 1);
    updated.rules.reserve(previous.elements.size() + 1);
    // Repeated elements come in runs; a run's rules are appended together, so that their reference
    // counts, each on a line of its own, are fetched at once and not one by one between the reads.
    ElementIndex runStart = 0;
    std::size_t runLength = 0;
    const auto appendRun = [&] {
        const auto from = previous.rules.cbegin() + static_cast<std::ptrdiff_t>(runStart);
        updated.rules.insert(updated.rules.cend(), from, from + static_cast<std::ptrdiff_t>(runLength));
        runLength = 0;
    };
    at = skipWhitespace(window, at + 1);
    ElementIndex next = 0;  // the previous element expected here
    if (byteAt(window, at) != ']') {
        while (true) {
            const std::size_t count = previous.elements.size();
            KeptElement element{0, {}};
            ElementIndex source = noElement;
            if (next < count && sameBytes(window, at, previous, next, element.digest)) {
                element.length = previous.elements[next].length;
                source = next++;
            } else {
                const std::uint64_t end = skipValue(window, at);
                if (end == none || end - at >= std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
                element.length = static_cast<std::uint32_t>(end - at);
                // The expected element was changed or removed: resynchronise on the one after it.
                if (next + 1 < count && previous.elements[next + 1].length == element.length &&
                    sameBytes(window, at, previous, next + 1, element.digest)) {
                    source = next + 1;
                    next += 2;
                } else {
                    element.digest = digestOf(bytesAt(window, at, element.length));
                }
            }
            if (source == noElement) {
                if (runLength > 0) appendRun();
                const std::string_view bytes = bytesAt(window, at, element.length);
                // An object, as in its place: alone, the parser would also skip a byte order mark.
                if (!bytes.starts_with('{')) return std::nullopt;
                Handler handler = Handler::forRule(shared);
                if (!parse(bytes, handler)) return std::nullopt;
                auto rule = handler.takeRule();
                if (!rule) return std::nullopt;
                updated.rules.push_back(std::move(*rule));
            } else if (runLength > 0 && source == runStart + runLength) {
                ++runLength;
            } else {
                if (runLength > 0) appendRun();
                runStart = source;
                runLength = 1;
            }
            window.replace(at, at + element.length, std::to_string(updated.elements.size()));
            updated.elements.push_back(element);
            at = skipWhitespace(window, at + element.length);
            const char after = byteAt(window, at);
            if (after == ']') break;
            if (after != ',') return std::nullopt;
            at = skipWhitespace(window, at + 1);
        }
    }
    if (runLength > 0) appendRun();
    window.finish();

    Handler handler = Handler::forPlaceholders(updated.elements.size());
    if (!parse(skeleton.view(), handler) || !handler.complete()) return std::nullopt;

    // A version that grew past the room made for it would keep up to twice the room it needs for
    // as long as it lives.
    if (updated.rules.capacity() - updated.rules.size() > updated.rules.size() / 8) {
        const RuleList& grown = updated.rules;
        updated.rules = RuleList(grown.begin(), grown.end());  // shares the rules, in a list of their number
    }
    if (updated.elements.capacity() - updated.elements.size() > updated.elements.size() / 8) {
        updated.elements.shrink_to_fit();
    }
    previous = std::move(updated);
    // The envelope and the next version's reading share the rules.
    return RuleSnapshotEnvelope{handler.generatedAt(), previous.rules};
}

struct ReuseCache {
    std::mutex mutex;
    Previous previous;
    Scratch scratch;
};

ReuseCache& reuseCache() {
    static ReuseCache cache;
    return cache;
}

// The whole document, for the readings that need it whole.
std::string wholeText(DocumentReader& reader) {
    std::string text(static_cast<std::size_t>(reader.sizeHint()), '\0');
    std::size_t used = 0;
    while (true) {
        if (used < text.size()) {
            const std::size_t count = reader.readAt(used, std::span(text.data() + used, text.size() - used));
            if (count == 0) break;
            used += count;
            continue;
        }
        // Full: usually the end. Asking before growing keeps a document of the expected size from
        // touching twice its memory.
        char more[4096];
        const std::size_t count = reader.readAt(used, std::span(more));
        if (count == 0) break;
        text.append(more, count);
        used += count;
    }
    text.resize(used);
    return text;
}

// The memory is kept for the next document unless one of an odd shape made it large.
void prepareScratch(Scratch& scratch, std::size_t windowSize) {
    if (scratch.window.capacity() > 2 * windowSize) scratch.window.release();
    if (scratch.skeleton.capacity() > 2 * scratch.lastSkeletonSize + windowSize) scratch.skeleton.release();
    scratch.skeleton.clear();
}

// The document through the window `makeWindow` makes of the kept memory, as the next version of
// the last one read; nothing when it is not taken (then the next reading starts afresh) or when
// another reader holds the last version: one reader at a time keeps it, the others read whole
// rather than wait.
template <class MakeWindow>
std::optional<RuleSnapshotEnvelope> readAsNextVersion(std::size_t windowSize, MakeWindow&& makeWindow) {
    ReuseCache& cache = reuseCache();
    std::unique_lock lock(cache.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    prepareScratch(cache.scratch, windowSize);
    Window window = makeWindow(cache.scratch);
    auto envelope = readReusing(window, cache.scratch.skeleton, cache.previous);
    cache.scratch.lastSkeletonSize = cache.scratch.skeleton.size();
    if (!envelope) cache.previous = Previous{};
    return envelope;
}

}  // namespace

std::optional<RuleSnapshotEnvelope> RuleSnapshotDecoder::readDirectly(std::string_view text) {
    auto envelope = readAsNextVersion(RuleSnapshotDecoder::defaultWindowSize,
                                      [text](Scratch& scratch) { return Window(text, scratch.skeleton); });
    if (envelope) return envelope;
    return readWhole(text);
}

RuleSnapshotEnvelope RuleSnapshotDecoder::decode(DocumentReader& reader, std::size_t windowSize) {
    auto envelope = readAsNextVersion(windowSize, [&reader, windowSize](Scratch& scratch) {
        return Window(reader, scratch.window, windowSize, scratch.skeleton);
    });
    if (envelope) return std::move(*envelope);
    // Rare: a document of an odd shape, one that does not read, or a second reader at once.
    const std::string text = wholeText(reader);
    if (auto whole = readWhole(text)) return std::move(*whole);
    return decodeJsonDocument<RuleSnapshotEnvelope>(text);
}

RuleSnapshotEnvelope JsonTextDecoder<RuleSnapshotEnvelope>::decode(std::string_view text) {
    if (auto envelope = RuleSnapshotDecoder::readDirectly(text)) return std::move(*envelope);
    return decodeJsonDocument<RuleSnapshotEnvelope>(text);
}

}  // namespace corvagate

/*
 * Reads one DNS message out of raw bytes: the header, its single question and, in a response, the
 * answer records. A cursor moves over the message, checks what is left before each read and gives
 * nothing when that falls short. The reads are chained, so the first failure passes through to one
 * check at the end. A failure in any part discards the whole message instead of returning what was
 * read so far.
 */
#include "platform/netfilter/DnsWire.hpp"

namespace corvagate::platform {

namespace {

constexpr std::size_t headerSize = 12;
constexpr std::size_t maxNameWireLength = 255;
// Pointers that lead to pointers add nothing to the wire length, so they need a bound of their
// own.
constexpr std::size_t maxPointers = 127;

class Reader {
public:
    explicit Reader(std::span<const std::uint8_t> message) : message_(message) {}

    std::size_t position() const { return position_; }

    std::optional<std::uint16_t> u16() {
        // The position never passes the end of the message, so this subtraction cannot wrap.
        if (message_.size() - position_ < 2) return std::nullopt;
        const auto value = static_cast<std::uint16_t>(message_[position_] << 8 | message_[position_ + 1]);
        position_ += 2;
        return value;
    }

    std::optional<std::uint32_t> u32() {
        const auto high = u16();
        const auto low = high ? u16() : std::nullopt;
        if (!low) return std::nullopt;
        return static_cast<std::uint32_t>(*high) << 16 | *low;
    }

    std::optional<std::span<const std::uint8_t>> bytes(std::size_t count) {
        if (message_.size() - position_ < count) return std::nullopt;
        const auto taken = message_.subspan(position_, count);
        position_ += count;
        return taken;
    }

    // A name at the current position; the position moves past its bytes here (up to and including
    // its first pointer), whatever the pointers lead to.
    std::optional<DnsName> name() {
        DnsName result;
        std::size_t at = position_;
        std::size_t runStart = position_;
        std::optional<std::size_t> end;
        // Starts at one for the closing zero byte: labels of 7 and 3 bytes give 1 + 8 + 4 = 13.
        std::size_t wireLength = 1;
        std::size_t pointers = 0;
        for (;;) {
            if (at >= message_.size()) return std::nullopt;
            const std::uint8_t length = message_[at];
            if ((length & 0xc0) == 0xc0) {
                if (at + 1 >= message_.size()) return std::nullopt;
                // The low six bits are the high part of the offset: 0xc0 0x0c leads to 12, the
                // first byte after the header.
                const std::size_t target = static_cast<std::size_t>(length & 0x3f) << 8 | message_[at + 1];
                // Only backwards, past where this run of labels began: every jump gets closer to
                // the start, so no name loops.
                if (target >= runStart || ++pointers > maxPointers) return std::nullopt;
                // Only the first pointer fixes where the name ends here: one at 40 leaves the
                // position at 42, however many jumps follow.
                if (!end) end = at + 2;
                at = runStart = target;
                continue;
            }
            if ((length & 0xc0) != 0) return std::nullopt;  // extended label types are not in use
            if (length == 0) {
                if (!end) end = at + 1;
                break;
            }
            if (message_.size() - at - 1 < length) return std::nullopt;
            wireLength += length + 1u;
            if (wireLength > maxNameWireLength) return std::nullopt;
            // This separating dot stands bare, while a dot inside a label is escaped.
            if (!result.text.empty()) result.text += '.';
            appendLabel(result.text, message_.subspan(at + 1, length));
            at += 1u + length;
        }
        if (result.text.empty()) result.text = ".";
        // DNS compares names without regard to ASCII case: the key is lowered for that, the text
        // keeps the case that was sent.
        result.key = result.text;
        for (char& character : result.key) {
            if (character >= 'A' && character <= 'Z') character = static_cast<char>(character - 'A' + 'a');
        }
        // Moved only on success: a name that is refused leaves the position where it was.
        position_ = *end;
        return result;
    }

    // Steps over a name at the current position without following its pointer, if it ends in one.
    bool skipName() {
        // Counts only the labels before a pointer. Where the pointer leads is not looked at, so a
        // name that `name` refuses for its target can pass here.
        std::size_t wireLength = 1;
        for (;;) {
            if (position_ >= message_.size()) return false;
            const std::uint8_t length = message_[position_];
            if ((length & 0xc0) == 0xc0) return bytes(2).has_value();
            if ((length & 0xc0) != 0) return false;
            ++position_;
            if (length == 0) return true;
            wireLength += length + 1u;
            if (wireLength > maxNameWireLength || !bytes(length)) return false;
        }
    }

private:
    // Keeps different names apart as text: one label holding "a.b" becomes a\.b, unlike the two
    // labels a and b. Bytes outside printable ASCII, and the space, become three decimal digits:
    // 0x20 gives \032 and 200 gives \200.
    static void appendLabel(std::string& text, std::span<const std::uint8_t> label) {
        for (const std::uint8_t byte : label) {
            if (byte == '.' || byte == '\\') {
                text += '\\';
                text += static_cast<char>(byte);
            } else if (byte > 0x20 && byte < 0x7f) {
                text += static_cast<char>(byte);
            } else {
                text += '\\';
                text += static_cast<char>('0' + byte / 100);
                text += static_cast<char>('0' + byte / 10 % 10);
                text += static_cast<char>('0' + byte % 10);
            }
        }
    }

    std::span<const std::uint8_t> message_;
    std::size_t position_ = 0;
};

// Each field is read only if the one before it was there, so the single check of `data` covers
// them all, the owner included.
std::optional<DnsRecord> readRecord(Reader& reader, std::span<const std::uint8_t> message, DnsReading reading) {
    DnsRecord record;
    std::optional<DnsName> owner;
    if (reading == DnsReading::whole) {
        owner = reader.name();
    } else if (reader.skipName()) {
        // An empty name stands for the owner stepped over: it lets the chain go on and is what the
        // record keeps.
        owner.emplace();
    }
    const auto type = owner ? reader.u16() : std::nullopt;
    const auto recordClass = type ? reader.u16() : std::nullopt;
    const auto ttl = recordClass ? reader.u32() : std::nullopt;
    const auto length = ttl ? reader.u16() : std::nullopt;
    const std::size_t dataStart = reader.position();
    const auto data = length ? reader.bytes(*length) : std::nullopt;
    if (!data) return std::nullopt;
    record.owner = std::move(*owner);
    record.type = *type;
    record.recordClass = *recordClass;
    record.ttl = *ttl;
    record.data = *data;
    switch (record.type) {
        case DnsRecord::a:
            if (data->size() != 4) return std::nullopt;
            break;
        case DnsRecord::aaaa:
            if (data->size() != 16) return std::nullopt;
            break;
        case DnsRecord::cname: {
            // A skim leaves the target unset and does not check that the data holds a name.
            if (reading == DnsReading::skim) break;
            // The name may point anywhere before it, but its own bytes end where the data ends.
            Reader target(message.first(dataStart + data->size()));
            (void)target.bytes(dataStart);
            // The reader begins at the start of the message, not of the data, because pointers
            // count from there. Cutting the message at the data's end keeps the labels from
            // running on into the next record.
            record.target = target.name();
            if (!record.target || target.position() != dataStart + data->size()) return std::nullopt;
            break;
        }
        // Other types are no error: their data is handed on unchecked.
        default:
            break;
    }
    return record;
}

}  // namespace

std::optional<DnsMessage> readDnsMessage(std::span<const std::uint8_t> message, DnsReading reading) {
    Reader reader(message);
    const auto id = reader.u16();
    const auto flags = id ? reader.u16() : std::nullopt;
    const auto questions = flags ? reader.u16() : std::nullopt;
    const auto answers = questions ? reader.u16() : std::nullopt;
    // Four of the six 16-bit header fields are read by now; the last four bytes, the authority and
    // additional counts, are stepped over because those records are not read.
    if (!answers || !reader.bytes(headerSize - 8) || *questions != 1) return std::nullopt;
    DnsMessage result;
    result.id = *id;
    // Flags of 0x8183, for example, give a response with opcode 0 and response code 3.
    result.response = (*flags & 0x8000) != 0;
    result.opcode = static_cast<std::uint8_t>(*flags >> 11 & 0x0f);
    result.responseCode = static_cast<std::uint8_t>(*flags & 0x0f);
    auto questionName = reader.name();
    const auto questionType = questionName ? reader.u16() : std::nullopt;
    const auto questionClass = questionType ? reader.u16() : std::nullopt;
    if (!questionClass) return std::nullopt;
    result.questionName = std::move(*questionName);
    result.questionType = *questionType;
    result.questionClass = *questionClass;
    // A query ends with its question here: its answer count is neither checked nor followed.
    if (!result.response) return result;
    // The count comes from the message itself, so it is bounded before memory is reserved for it.
    if (*answers > DnsMessage::maxAnswerRecords) return std::nullopt;
    result.answers.reserve(*answers);
    for (std::size_t i = 0; i < *answers; ++i) {
        auto record = readRecord(reader, message, reading);
        if (!record) return std::nullopt;
        result.answers.push_back(std::move(*record));
    }
    return result;
}

}  // namespace corvagate::platform

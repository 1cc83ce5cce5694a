/*
 * Turns endpoint security process records into graph nodes, and measures and shortens those nodes
 * to fit byte limits. Two measures are in use: raw argument bytes, each argument counted with its
 * NUL, and document bytes, which add quotes, escapes and layout as the JSON writer produces them.
 * A shortened argument list ends with a marker element that names the bytes kept and the whole;
 * later cuts read that marker, so the original size is not lost. Document sizes rest on a frame
 * measured once with the real writer, to which the lengths of the texts are added.
 */
#include "process-tagging/ObservedProcessNode.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include "foundation/JsonPrettyPieces.hpp"
#include "platform/process/ProcessAuditToken.hpp"

namespace corvagate::ObservedProcessNode {

namespace {

AuditToken bytesOf(const platform::EndpointSecurityAuditToken& token) { return AuditToken(token.begin(), token.end()); }

// Together these spell, for example, "[arguments cut after 12 of 17 bytes]". cutElement writes
// that form and cutElementWhole parses it, so after a change of wording a marker already in a node
// would be taken for an ordinary argument.
constexpr std::string_view cutElementStart = "[arguments cut after ";
constexpr std::string_view cutElementMiddle = " of ";
constexpr std::string_view cutElementEnd = " bytes]";

Text cutElement(std::uint64_t kept, std::uint64_t whole) {
    return Text(std::string(cutElementStart) + std::to_string(kept) + std::string(cutElementMiddle) +
                std::to_string(whole) + std::string(cutElementEnd));
}

// The whole that a list's last element names when it is the element that says where it was cut.
std::optional<std::uint64_t> cutElementWhole(std::string_view text) {
    // Takes the given prefix and the digits after it off the front of text, so successive calls
    // move along the marker. A missing prefix, no digits or a number beyond 64 bits gives no
    // value.
    const auto number = [&text](std::string_view after) -> std::optional<std::uint64_t> {
        if (!text.starts_with(after)) return std::nullopt;
        text.remove_prefix(after.size());
        std::uint64_t value = 0;
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc() || end == text.data()) return std::nullopt;
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
        return value;
    };
    const auto kept = number(cutElementStart);
    const auto whole = kept ? number(cutElementMiddle) : std::nullopt;
    // What is left must be exactly the closing piece, so a marker followed by more text counts as
    // an ordinary argument.
    if (!whole || text != cutElementEnd) return std::nullopt;
    return whole;
}

// The first of `count` arguments within `limit` bytes, each counted with its NUL (`bytesAt(index)`
// its bytes, `textAt(index)` its text), an argument that crosses the limit cut at a character
// boundary, and then, when any were cut, the element that says so with `whole` (unset: the bytes of
// all `count`).
template <class BytesAt, class TextAt>
std::vector<Text> argumentsWithin(std::size_t count, const BytesAt& bytesAt, const TextAt& textAt, std::size_t limit,
                                  std::optional<std::uint64_t> whole) {
    // Take "git", "fetch" and "origin" with a limit of 12. The first two use 4 and 6 bytes and
    // leave 2; "origin" needs 7, so "or" is kept. The whole is 17 and the list ends with
    // "[arguments cut after 12 of 17 bytes]".
    std::vector<Text> arguments;
    std::size_t left = limit;
    std::size_t index = 0;
    for (; index < count; ++index) {
        const std::size_t bytes = bytesAt(index).size() + 1;  // with its NUL
        if (bytes > left) break;
        left -= bytes;
        arguments.push_back(textAt(index));
    }
    // When a whole was passed in, the work goes on even if each argument fits, because the list
    // may already have been short when it came in.
    if (index == count && !whole) return arguments;

    if (!whole) {
        // Starts from the bytes of the arguments kept in full and adds the rest, beginning with
        // the one that crosses the limit.
        whole = limit - left;
        for (std::size_t rest = index; rest < count; ++rest) *whole += bytesAt(rest).size() + 1;
    }
    std::size_t kept = limit - left;
    if (index < count) {
        // The argument that crosses the limit keeps what fits, up to a character boundary.
        const std::string_view bytes = bytesAt(index);
        // The loop below steps back while the first byte left out is a UTF-8 continuation byte.
        // With 2 bytes left for "aé", which takes 3, it goes back to 1 and keeps "a". If only the
        // NUL does not fit, end equals the size and the text is kept whole.
        std::size_t end = std::min(left, bytes.size());
        while (end > 0 && end < bytes.size() && (static_cast<unsigned char>(bytes[end]) & 0xC0) == 0x80) --end;
        if (end > 0) {
            const std::string_view piece = bytes.substr(0, end);
            // A piece that is not valid UTF-8 is stored as an empty text, though its bytes still
            // count as kept.
            arguments.push_back(isValidUtf8(piece) ? Text(piece) : Text());
            kept += end;
        }
    }
    if (*whole <= kept) return arguments;
    // The marker comes on top of the limit; its own bytes are not counted against it.
    arguments.push_back(cutElement(kept, *whole));
    return arguments;
}

// A node's optional members, which documentFrame counts as present, texts empty.
constexpr std::array optionalTexts{&ProcessIdentity::bundleID,  &ProcessIdentity::signingID, &ProcessIdentity::teamID,
                                   &ProcessIdentity::cdHash,    &ProcessIdentity::tty,       &ProcessIdentity::cwd,
                                   &ProcessIdentity::scriptPath};
constexpr std::array optionalTokens{&ProcessIdentity::parentAuditToken, &ProcessIdentity::responsibleAuditToken};

// The document bytes of a node with every member but its texts and lists, and what each of those
// adds beyond its text, or what an optional one takes when present, measured once with the
// document's own writer.
struct DocumentFrame {
    // Counted with the optional members present, so documentBytes has to take off those a node
    // lacks.
    std::size_t node = 0;
    std::size_t argumentList = 0;  // a list of arguments beyond its elements
    std::size_t tag = 0;           // a tag beyond its name, its list's brackets included
    std::size_t child = 0;         // a token in the list of children, its list's brackets included
    std::array<std::size_t, optionalTexts.size()> optionalText{};
    std::array<std::size_t, optionalTokens.size()> optionalToken{};
    std::size_t userID = 0;
    std::size_t parentAuditToken = 0;
};

const DocumentFrame& documentFrame() {
    // Measured on the first call and kept for the life of the program; C++ guards the
    // initialisation of a local static against concurrent first calls.
    static const DocumentFrame frame = [] {
        // Where the document lists its nodes: {"graph": {"nodes": [node]}}.
        constexpr std::size_t nodeArrayDepth = 2;
        const AuditToken token(sizeof(platform::EndpointSecurityAuditToken), 0xff);
        ProcessNode node;
        // The longest spelling of a pid, so a real node takes no more than is counted here. The
        // user ID below is set to its longest for the same reason.
        node.identity.pid = std::numeric_limits<std::int32_t>::min();
        node.identity.auditToken = token;
        // Present but empty, so that key, quotes and separator belong to the frame and only the
        // text itself is added later.
        for (const auto member : optionalTexts) node.identity.*member = Text();
        for (const auto member : optionalTokens) node.identity.*member = token;
        node.identity.userID = std::numeric_limits<std::uint32_t>::max();
        node.parentAuditToken = token;
        node.identity.launchTime = Timestamp(std::chrono::seconds(1'767'225'600));
        node.state = ProcessState::running;
        const auto bytesOf = [](const ProcessNode& of) { return prettyArrayElement(of, nodeArrayDepth).size(); };
        DocumentFrame measured;
        measured.node = bytesOf(node);
        // Measures the base node with one change applied; the difference from the base is what
        // that change costs in the document.
        const auto bytesWith = [&](const auto& change) {
            ProcessNode with = node;
            change(with);
            return bytesOf(with);
        };
        // A list with one empty argument is measured and that argument's 16 bytes are taken off,
        // which leaves the cost of the list alone.
        measured.argumentList = bytesWith([](ProcessNode& with) { with.identity.argv = {Text()}; }) - measured.node -
                                argumentDocumentBytes("");
        measured.tag = bytesWith([](ProcessNode& with) { with.tags = {ProcessTag::git}; }) - measured.node -
                       rawValue(ProcessTag::git).size();
        measured.child = bytesWith([&](ProcessNode& with) { with.childAuditTokens = {token}; }) - measured.node;
        for (std::size_t index = 0; index < optionalTexts.size(); ++index) {
            // Measured the other way round, by removal, because the base node has the member.
            measured.optionalText[index] =
                measured.node - bytesWith([&](ProcessNode& with) { (with.identity.*optionalTexts[index]).reset(); });
        }
        for (std::size_t index = 0; index < optionalTokens.size(); ++index) {
            measured.optionalToken[index] =
                measured.node - bytesWith([&](ProcessNode& with) { (with.identity.*optionalTokens[index]).reset(); });
        }
        measured.userID = measured.node - bytesWith([](ProcessNode& with) { with.identity.userID.reset(); });
        measured.parentAuditToken = measured.node - bytesWith([](ProcessNode& with) { with.parentAuditToken.reset(); });
        return measured;
    }();
    return frame;
}

// What a token's text takes beyond that of a token of the usual size, which the frame counts.
std::size_t tokenBytesPast(const AuditToken& token) {
    // Base64 writes four characters for each started group of three bytes: 32 bytes take 44
    // characters and 34 take 48. A token shorter than usual is still counted at the usual size.
    const std::size_t base64 = (token.size() + 2) / 3 * 4;
    constexpr std::size_t usual = (sizeof(platform::EndpointSecurityAuditToken) + 2) / 3 * 4;
    return base64 > usual ? base64 - usual : 0;
}

// A record's members but one, copied from `from` to `to` through its field list.
template <class T, class Skipped>
void copyMembersBut(const T& from, T& to, Skipped T::*skipped) {
    // Goes by T::fields(), so a member missing from that list is not copied, and one added to it
    // is copied without a change here.
    std::apply(
        [&](const auto&... fields) {
            const auto copy = [&](const auto& field) {
                // The fields have different types, and pointers to members of different types
                // cannot be compared. The type is therefore settled at compile time before the
                // values are.
                if constexpr (std::is_same_v<std::remove_cvref_t<decltype(field.member)>, Skipped T::*>) {
                    if (field.member == skipped) return;
                }
                to.*field.member = from.*field.member;
            };
            (copy(fields), ...);
        },
        T::fields());
}

}  // namespace

// The message version decides what is read: the tty from 2, the start time from 3, the parent and
// responsible tokens from 4. Below 3 the time of observation stands in for the launch time. A node
// from a version 3 message thus has a real launch time but no parent. The user ID and bundle ID
// are left unset.
ProcessNode untagged(const platform::EndpointSecurityProcess& process, Timestamp observedAt,
                     std::uint32_t messageVersion, std::vector<Text> argv, std::optional<Text> cwd,
                     std::optional<Text> scriptPath) {
    ProcessIdentity identity;
    identity.pid = static_cast<std::int32_t>(platform::ProcessAuditToken::fromBytes(process.auditToken)->pid);
    identity.auditToken = bytesOf(process.auditToken);
    identity.executablePath = process.executable ? string(process.executable->path) : Text{};
    identity.signingID = string(process.signingID);
    identity.teamID = string(process.teamID);
    identity.cdHash = codeDirectoryHash(process.cdHash);
    if (messageVersion >= 2) identity.tty = nonEmptyPath(process.tty);
    identity.cwd = std::move(cwd);
    identity.argv = std::move(argv);
    identity.scriptPath = std::move(scriptPath);
    if (messageVersion >= 4) {
        identity.parentAuditToken = bytesOf(process.parentAuditToken);
        identity.responsibleAuditToken = bytesOf(process.responsibleAuditToken);
    }
    identity.launchTime = messageVersion >= 3 ? Timestamp{std::chrono::duration_cast<Timestamp::duration>(
                                                    std::chrono::seconds{process.startTime.seconds} +
                                                    std::chrono::microseconds{process.startTime.microseconds})}
                                              : observedAt;

    ProcessNode node;
    // Has to come before the identity is moved from on the next line. It also keeps the node's
    // parent equal to the one in its identity.
    node.parentAuditToken = identity.parentAuditToken;
    node.identity = std::move(identity);
    node.state = ProcessState::running;
    return node;
}

// Writes two lower-case digits per byte, the high half first, so 0x4f becomes "4f".
Text codeDirectoryHash(const platform::EndpointSecurityCodeDirectoryHash& hash) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(hash.size() * 2);
    for (const std::uint8_t byte : hash) {
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 0x0f]);
    }
    return Text(std::move(text));
}

// Only the node is taken from the tagger's result; the node passed in stays unchanged.
ProcessNode tagged(const ProcessNode& node, const ProcessTagger& tagger) { return tagger.tag(node).node; }

// Sizes come from the raw bytes and contents from string, so an argument that is not valid UTF-8
// becomes an empty text but still counts at its full length.
std::vector<Text> execArguments(const platform::EndpointSecurityExecEvent& event) {
    const auto bytesAt = [&event](std::size_t index) {
        const auto& data = platform::execArgument(event, index).data;
        return data ? std::string_view(*data) : std::string_view();
    };
    const auto textAt = [&event](std::size_t index) { return string(platform::execArgument(event, index)); };
    std::optional<std::uint64_t> whole;
    // If set, this is the whole that the marker names, even when each listed argument fits: 300
    // bytes kept with an area of 1000 gives "[arguments cut after 300 of 1000 bytes]".
    if (event.argumentAreaBytes) whole = *event.argumentAreaBytes;
    return argumentsWithin(platform::execArgumentCount(event), bytesAt, textAt, argumentByteLimit, whole);
}

// Returns no value when the arguments already fit, which spares the caller a copy. An existing
// marker is set aside and not counted, and its whole is carried over: a list marked "300 of 1000"
// that is cut to exactly 100 then says "100 of 1000".
std::optional<ProcessNode> withArgumentsWithin(const ProcessNode& node, std::size_t byteLimit) {
    const std::vector<Text>& argv = node.identity.argv;
    std::size_t count = argv.size();
    std::optional<std::uint64_t> whole;
    if (count > 0) {
        whole = cutElementWhole(argv.back().view());
        if (whole) --count;
    }
    // Only as far as the limit: the node may hold many more.
    std::size_t bytes = 0;
    std::size_t index = 0;
    for (; index < count && bytes <= byteLimit; ++index) bytes += argv[index].view().size() + 1;
    if (bytes <= byteLimit) return std::nullopt;

    ProcessNode cut;
    copyMembersBut(node, cut, &ProcessNode::identity);
    // The arguments are not copied only to be replaced: a node may hold tens of thousands.
    copyMembersBut(node.identity, cut.identity, &ProcessIdentity::argv);
    cut.identity.argv = argumentsWithin(
        count, [&argv](std::size_t at) { return argv[at].view(); }, [&argv](std::size_t at) { return argv[at]; },
        byteLimit, whole);
    return cut;
}

// Gives 19 for "git": 14 for the layout, 2 for the quotes and 3 for the text. The comma that a
// last element lacks is made up for in the frame's argumentList, which is measured as the
// remainder.
std::size_t argumentDocumentBytes(std::string_view argument) noexcept {
    // Where a list of arguments stands, in a node of the graph and in an event's alike: twelve
    // spaces before it, ",\n" after it.
    constexpr std::size_t framing = 12 + 2;
    return framing + 2 + textDocumentBytes(argument);  // and its quotes
}

// Counts the text as it stands between JSON quotes. Short escapes take two bytes, other control
// characters six, and the bytes of UTF-8 sequences one each, as they are written unescaped. The 8
// bytes of say "hi" therefore come to 10.
std::size_t textDocumentBytes(std::string_view text) noexcept {
    std::size_t bytes = 0;
    for (const char c : text) {
        switch (c) {
            case '"':
            case '\\':
            case '\b':
            case '\f':
            case '\n':
            case '\r':
            case '\t':
                bytes += 2;
                break;
            default:
                // The cast matters where char is signed: bytes from 0x80 up would be negative
                // there and be counted as control characters.
                bytes += static_cast<unsigned char>(c) < 0x20 ? 6 : 1;  // \u00XX
        }
    }
    return bytes;
}

// Starts from a frame with the optional members present, adds the texts and finally takes off what
// is absent. Child tokens are not included; childDocumentBytes gives their cost. Since pid and
// user ID are counted at their longest, the result can exceed the real size.
std::size_t documentBytes(const ProcessNode& node) {
    const DocumentFrame& frame = documentFrame();
    const ProcessIdentity& identity = node.identity;
    std::size_t bytes = frame.node + textDocumentBytes(identity.executablePath.view()) +
                        tokenBytesPast(identity.auditToken) + argumentsDocumentBytes(identity.argv);
    std::size_t absent = 0;
    for (std::size_t index = 0; index < optionalTexts.size(); ++index) {
        const std::optional<Text>& text = identity.*optionalTexts[index];
        if (text)
            bytes += textDocumentBytes(text->view());
        else
            absent += frame.optionalText[index];
    }
    for (std::size_t index = 0; index < optionalTokens.size(); ++index) {
        const std::optional<AuditToken>& token = identity.*optionalTokens[index];
        if (token)
            bytes += tokenBytesPast(*token);
        else
            absent += frame.optionalToken[index];
    }
    if (node.parentAuditToken)
        bytes += tokenBytesPast(*node.parentAuditToken);
    else
        absent += frame.parentAuditToken;
    if (!identity.userID) absent += frame.userID;
    // The frame's share includes the list's brackets, so with several tags they are counted once
    // per tag and the sum errs on the large side.
    for (const ProcessTag tag : node.tags) bytes += frame.tag + rawValue(tag).size();
    return bytes - absent;
}

// An empty list adds nothing because the measured frame already contains one.
std::size_t argumentsDocumentBytes(const std::vector<Text>& argv) {
    if (argv.empty()) return 0;
    std::size_t bytes = documentFrame().argumentList;
    for (const Text& argument : argv) bytes += argumentDocumentBytes(argument.view());
    return bytes;
}

// The cost of one child token of the usual size. As it includes the list's brackets, multiplying
// it by the number of children gives more than the list really takes.
std::size_t childDocumentBytes() { return documentFrame().child; }

// Keeps what places the process in the graph, namely pid, tokens, user ID, launch time, links and
// state, and drops the path, the other texts and the tags. Arguments shrink to a lone marker:
// "git" and "fetch" become "[arguments cut after 0 of 10 bytes]", and a list already marked keeps
// the whole it named. An empty list stays empty.
ProcessNode identityOnly(const ProcessNode& node) {
    ProcessNode kept;
    kept.identity.pid = node.identity.pid;
    kept.identity.auditToken = node.identity.auditToken;
    kept.identity.userID = node.identity.userID;
    kept.identity.parentAuditToken = node.identity.parentAuditToken;
    kept.identity.responsibleAuditToken = node.identity.responsibleAuditToken;
    kept.identity.launchTime = node.identity.launchTime;
    if (const std::vector<Text>& argv = node.identity.argv; !argv.empty()) {
        std::optional<std::uint64_t> whole = cutElementWhole(argv.back().view());
        if (!whole) {
            whole = 0;
            for (const Text& argument : argv) *whole += argument.view().size() + 1;
        }
        kept.identity.argv.push_back(cutElement(0, *whole));
    }
    kept.parentAuditToken = node.parentAuditToken;
    kept.childAuditTokens = node.childAuditTokens;
    kept.state = node.state;
    return kept;
}

// Finds how many leading arguments fit in document bytes and passes their raw size on, so the cut
// falls between two arguments and not inside one. With a limit of 40, "git" takes 19 and "fetch"
// 21; a third argument goes over, and the list is cut at 10 raw bytes. The limit covers neither
// the list's brackets nor the marker. If the first argument is already too long, only the marker
// remains.
std::optional<ProcessNode> withArgumentsInDocumentBytes(const ProcessNode& node, std::size_t limit) {
    const std::vector<Text>& argv = node.identity.argv;
    std::size_t count = argv.size();
    if (count > 0 && cutElementWhole(argv.back().view())) --count;
    std::size_t documentBytes = 0;
    std::size_t bytes = 0;
    for (std::size_t index = 0; index < count; ++index) {
        documentBytes += argumentDocumentBytes(argv[index].view());
        // Within `bytes` stand exactly the arguments before this one.
        if (documentBytes > limit) return withArgumentsWithin(node, bytes);
        bytes += argv[index].view().size() + 1;
    }
    return std::nullopt;
}

// Missing data, an empty string and invalid UTF-8 give the same empty text, so a caller cannot
// tell them apart.
Text string(const platform::EndpointSecurityStringToken& token) {
    if (!token.data || token.data->empty() || !isValidUtf8(*token.data)) return Text{};
    return Text(*token.data);
}

// A path that string turns into an empty text counts as absent, so a value returned here is not
// empty.
std::optional<Text> nonEmptyPath(const std::optional<platform::EndpointSecurityFile>& file) {
    if (!file) return std::nullopt;
    Text text = string(file->path);
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace corvagate::ObservedProcessNode

/*
 * Reads logged summary sentences back into flow events with two fixed regular expressions. A parse
 * method takes the captured texts by position, converts them to enums and numbers, and gives no
 * event when a required one does not convert. Two helpers then fill what both forms share, with
 * constants for what the text does not say. Time and filter mode come from the caller, not from
 * the summary. Parsing changes no shared state, since each match gets a matcher of its own.
 */
#include "CorvaGate/automation/FlowFilterLogSummaryParser.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <stdexcept>
#include <utility>

#include "foundation/NumberParsing.hpp"
#include "foundation/RawValueEnum.hpp"
#include "foundation/Uuid.hpp"

namespace corvagate {

LogExpression::LogExpression(std::string_view pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError parseError{};
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(
        icu::UnicodeString::fromUTF8(icu::StringPiece(pattern.data(), static_cast<int32_t>(pattern.size()))), 0,
        parseError, status));
    // Fails at construction, so a mistake in a pattern shows before any text is read.
    if (U_FAILURE(status) || !compiled)
        throw std::logic_error("A log expression does not compile: " + std::string(pattern));
    // Copies of the expression share this one compiled pattern, which is never changed afterwards.
    pattern_ = std::move(compiled);
}

std::optional<std::vector<std::string>> LogExpression::captures(std::string_view text,
                                                                std::size_t expectedCount) const {
    UErrorCode status = U_ZERO_ERROR;
    // ICU matches on UTF-16, so the text is converted here and the groups are converted back
    // below. The matcher refers to this string without copying it, so the string must live as long
    // as the matcher.
    const icu::UnicodeString input =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    const std::unique_ptr<icu::RegexMatcher> matcher(pattern_->matcher(input, status));
    // find() accepts a match anywhere in the text; that a summary must fit as a whole comes from
    // the ^ and $ in the patterns.
    if (U_FAILURE(status) || !matcher || !matcher->find(status) || U_FAILURE(status)) return std::nullopt;
    // This counts the groups written in the expression, not those that took part, so it catches a
    // pattern and a caller that no longer agree.
    if (static_cast<std::size_t>(matcher->groupCount()) != expectedCount) return std::nullopt;
    std::vector<std::string> groups;
    groups.reserve(expectedCount);
    for (int32_t group = 1; group <= static_cast<int32_t>(expectedCount); ++group) {
        std::string value;
        // start() is -1 for an optional group that was skipped. It stays as empty text, so the
        // positions of the later groups do not shift.
        if (matcher->start(group, status) >= 0) matcher->group(group, status).toUTF8String(value);
        if (U_FAILURE(status)) return std::nullopt;
        groups.push_back(std::move(value));
    }
    return groups;
}

namespace {

// The one host text serves as remote endpoint, host text and matched hostname alike, and no lookup
// is made.
FlowContext flowContext(const std::string& host, std::uint16_t port, FlowDirection direction,
                        TransportProtocol transportProtocol, Timestamp recordedAt) {
    FlowContext context;
    // Random, so reading the same line twice gives two different flows.
    context.flow.extensionGeneratedID = Uuid::random().string();
    context.flow.direction = direction;
    context.flow.transportProtocol = transportProtocol;
    context.flow.remoteEndpoint = NetworkEndpoint{host, port};
    context.flow.hostText = Text(host);
    context.flow.port = port;
    context.flow.timestamp = recordedAt;
    context.matchedHostname = Text(host);
    context.dnsConfidence = DNSConfidence::exact;
    context.networkProfile = NetworkProfile::default_;
    return context;
}

// What both summary forms fill alike; the unknown-traffic mode is none for an empty or unknown word.
FlowFilterEvent eventOf(FlowFilterEventKind kind, std::string_view summary, Timestamp recordedAt, FlowFilterMode mode,
                        std::string_view unknownTrafficMode) {
    FlowFilterEvent event;
    event.id = Uuid::random();
    event.recordedAt = recordedAt;
    // Given by the caller. The patterns do not capture the "monitor" or "enforce" of the sentence,
    // so a difference between the two goes unnoticed.
    event.mode = mode;
    event.unknownTrafficMode = fromRawValue<UnknownTrafficMode>(unknownTrafficMode);
    event.kind = kind;
    event.summary = Text(summary);
    return event;
}

}  // namespace

FlowFilterLogSummaryParser::FlowFilterLogSummaryParser()
    : observedSummaryExpression(observedSummaryPattern), decidedSummaryExpression(decidedSummaryPattern) {}

// The groups are direction, transport, host, port and global mode. "Observed outbound tcp flow to
// 2001:db8::1:443 in enforce mode." gives host "2001:db8::1" and port 443, as the greedy host runs
// to the last colon, and an empty fifth group, hence no unknown-traffic mode.
std::optional<FlowFilterEvent> FlowFilterLogSummaryParser::parseObserved(std::string_view summary, Timestamp recordedAt,
                                                                         FlowFilterMode mode) const {
    const auto groups = observedSummaryExpression.captures(summary, 5);
    if (!groups) return std::nullopt;
    const auto direction = fromRawValue<FlowDirection>((*groups)[0]);
    const auto transportProtocol = fromRawValue<TransportProtocol>((*groups)[1]);
    // The pattern takes any run of digits; the 16-bit parse is what turns away 70000.
    const auto port = parseInteger<std::uint16_t>((*groups)[3]);
    if (!direction || !transportProtocol || !port) return std::nullopt;
    FlowFilterEvent event = eventOf(FlowFilterEventKind::observed, summary, recordedAt, mode, (*groups)[4]);
    event.context = flowContext((*groups)[2], *port, *direction, *transportProtocol, recordedAt);
    return event;
}

std::optional<FlowFilterEvent> FlowFilterLogSummaryParser::parseDecided(std::string_view summary, Timestamp recordedAt,
                                                                        FlowFilterMode mode) const {
    // The groups are action, host, port, reason, global mode and source. The first is empty in the
    // shadow form, the last two when the "in ... via ..." clause is missing.
    const auto groups = decidedSummaryExpression.captures(summary, 6);
    if (!groups) return std::nullopt;
    const auto port = parseInteger<std::uint16_t>((*groups)[2]);
    if (!port) return std::nullopt;
    FlowDecision decision;
    // The "Shadow block" form names no action: the flow was allowed.
    decision.action = fromRawValue<FlowDecisionAction>((*groups)[0]).value_or(FlowDecisionAction::allow);
    decision.reasonCode = Text((*groups)[3]);
    FlowFilterEvent event = eventOf(FlowFilterEventKind::decided, summary, recordedAt, mode, (*groups)[4]);
    // A decision summary names neither direction nor transport, so these two are fixed values and
    // say nothing about the real flow.
    event.context = flowContext((*groups)[1], *port, FlowDirection::outbound, TransportProtocol::unknown, recordedAt);
    event.decision = std::move(decision);
    // A source word the enum does not know leaves this empty, and the event is still returned.
    event.decisionSource = fromRawValue<FlowFilterDecisionSource>((*groups)[5]);
    return event;
}

}  // namespace corvagate

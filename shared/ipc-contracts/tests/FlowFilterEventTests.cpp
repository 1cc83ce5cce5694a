/*
 * Pins down the JSON form of a flow filter event and of the snapshot that holds a list of them. A
 * minimal event is the base: tests turn it into JSON, change or remove a key, write it out as text
 * and decode that again. Absent optionals and extra keys are accepted, while a missing required
 * key or an unknown enum text throws JsonReadError. One bad event makes its whole snapshot fail.
 */
#include "ipc-contracts/FlowFilterEvent.hpp"
#include "ipc-contracts/FlowFilterEventSnapshot.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvagate {
namespace {

// Dereferenced without a check during static initialisation, so the text must stay parseable. The
// snapshot JSON below spells out the same instant and has to change with it.
const Timestamp kRecordedAt = *parseIso8601("2026-03-01T08:30:05Z");

// Leaves the event's own optional fields unset, so only the required keys are written. The fixed
// id and time make separate calls return equal events, which the comparisons rely on.
FlowFilterEvent minimalEvent() {
    FlowFilterEvent event;
    event.id = *Uuid::parse("00000000-0000-4000-8000-000000000001");
    event.recordedAt = kRecordedAt;
    event.mode = FlowFilterMode::enforce;
    event.kind = FlowFilterEventKind::observed;
    event.summary = "curl -> api.vendor.test:443";
    event.context.flow.timestamp = kRecordedAt;
    event.context.flow.hostText = Text("api.vendor.test");
    return event;
}

Json eventJson() { return toJson(minimalEvent()); }

// Goes through text instead of decoding the Json value directly, so the parser is covered too.
FlowFilterEvent read(const Json& json) { return decodeJson<FlowFilterEvent>(writeJsonCompact(json)); }

TEST(FlowFilterEvent, MinimalEventWritesSixKeysAndReadsBackEqual) {
    const Json json = eventJson();
    std::set<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.insert(key);
    // An absent optional is left out, not written as null. Comparing whole sets catches an extra
    // key as well as a lost one.
    EXPECT_EQ(keys, (std::set<std::string>{"id", "recordedAt", "mode", "kind", "summary", "context"}));
    EXPECT_EQ(read(json), minimalEvent());

    // With the optionals filled, a field that is written but not read back, or the other way
    // round, breaks the equality.
    FlowFilterEvent full = minimalEvent();
    full.unknownTrafficMode = UnknownTrafficMode::alerting;
    full.kind = FlowFilterEventKind::decided;
    full.decision = FlowDecision{FlowDecisionAction::drop, "prompt_resolved_drop_temporary_decision", {}, {}, 12.5};
    full.decisionSource = FlowFilterDecisionSource::promptResolution;
    full.sourceAppIdentifier = Text("com.example.app");
    full.sourceAppVersion = Text("1.2");
    full.url = Text("https://api.vendor.test/");
    EXPECT_EQ(decodeJson<FlowFilterEvent>(encodeJsonPretty(full)), full);
}

TEST(FlowFilterEvent, NullAndMissingOptionalsReadAsAbsentButUnknownTextsFail) {
    Json decided = eventJson();
    decided["kind"] = "decided";
    // Null reads the same as a missing key, even though the kind is "decided": the reader does not
    // demand a decision for that kind.
    decided["decision"] = nullptr;
    decided["decisionSource"] = nullptr;
    decided["unexpected"] = "ignored";
    EXPECT_FALSE(read(decided).decision);

    struct BadCase {
        const char* key;
        Json value;
    };
    // Each row spoils one key of a good event. Several enum texts differ from a valid one only in
    // case or underscores, so matching has to be exact. The time lacks its T and Z, and the
    // summary is a number instead of text.
    const std::vector<BadCase> bad = {
        {"decisionSource", "explicitRule"},
        {"decisionSource", "Explicit_Rule"},
        {"unknownTrafficMode", "Alerting"},
        {"mode", "live"},
        {"kind", "Observed"},
        {"recordedAt", "2026-03-01 08:30:05"},
        {"id", "not-a-uuid"},
        {"summary", 5},
    };
    for (const BadCase& c : bad) {
        SCOPED_TRACE(std::string(c.key) + "=" + c.value.dump());
        Json json = eventJson();
        json[c.key] = c.value;
        EXPECT_THROW(read(json), JsonReadError);
    }
    // The same keys that the minimal event writes: leaving out any of them is an error, not a
    // reason to use a default.
    for (const char* required : {"id", "recordedAt", "mode", "kind", "summary", "context"}) {
        Json json = eventJson();
        json.erase(required);
        EXPECT_THROW(read(json), JsonReadError) << required;
    }
    Json monitor = eventJson();
    monitor["mode"] = "monitor";
    EXPECT_EQ(read(monitor).mode, FlowFilterMode::monitor);
}

TEST(FlowFilterDecisionSource, EveryRawTextReadsAndWritesBackExactly) {
    // Must follow the order of allCases, since the loop pairs the two by index. A new or moved
    // case needs the same change here.
    const std::vector<std::string> texts = {
        "explicit_rule",   "prompt_resolution",       "permissive_learned_rule",  "bootstrap_allowlist",
        "internal_bypass", "default_alerting_prompt", "default_permissive_allow", "default_blocking_drop",
        "prompt_fallback", "unsupported_fallback"};
    const auto cases = allCases<FlowFilterDecisionSource>();
    // Stops on a mismatch, because the loop indexes cases up to texts.size() and would run past
    // the end of a shorter list.
    ASSERT_EQ(cases.size(), texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
        EXPECT_EQ(rawValue(cases[i]), texts[i]);
        EXPECT_EQ(fromRawValue<FlowFilterDecisionSource>(texts[i]), cases[i]);
        Json json = eventJson();
        json["decisionSource"] = texts[i];
        const FlowFilterEvent event = read(json);
        EXPECT_EQ(event.decisionSource, cases[i]);
        EXPECT_EQ(toJson(event)["decisionSource"], texts[i]);
    }
    EXPECT_EQ(fromRawValue<FlowFilterDecisionSource>("PROMPT_FALLBACK"), std::nullopt);
    EXPECT_EQ(fromRawValue<FlowFilterDecisionSource>("promptFallback"), std::nullopt);
}

TEST(FlowFilterEventSnapshot, EventsAreRequiredButMayBeEmpty) {
    const auto empty = decodeJson<FlowFilterEventSnapshot>(R"({"generatedAt":"2026-03-01T08:30:05Z","events":[]})");
    EXPECT_EQ(empty, (FlowFilterEventSnapshot{kRecordedAt, {}}));
    EXPECT_THROW(decodeJson<FlowFilterEventSnapshot>(R"({"generatedAt":"2026-03-01T08:30:05Z"})"), JsonReadError);

    Json badEvent = eventJson();
    badEvent["kind"] = "seen";
    Json snapshot = toJson(FlowFilterEventSnapshot{kRecordedAt, {minimalEvent()}});
    // Reading the snapshot while its event is still good ties the later failure to the event added
    // next.
    EXPECT_EQ(decodeJson<FlowFilterEventSnapshot>(writeJsonPretty(snapshot)).events, std::vector{minimalEvent()});
    snapshot["events"].push_back(badEvent);
    EXPECT_THROW(decodeJson<FlowFilterEventSnapshot>(writeJsonCompact(snapshot)), JsonReadError);
}

}  // namespace
}  // namespace corvagate

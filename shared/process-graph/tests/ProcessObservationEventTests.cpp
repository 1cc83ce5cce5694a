/*
 * Pins the text and JSON forms of process observation events: which strings name a kind, and which
 * keys are written when optional members are unset.
 */
#include "process-graph/ProcessObservationEvent.hpp"

#include <gtest/gtest.h>

namespace corvagate {
namespace {

TEST(ProcessObservationKind, RawValuesAreExactLowerCaseNames) {
    EXPECT_EQ(allCases<ProcessObservationKind>(),
              (std::array{ProcessObservationKind::fork, ProcessObservationKind::exec, ProcessObservationKind::exit}));
    EXPECT_EQ(fromRawValue<ProcessObservationKind>("exit"), ProcessObservationKind::exit);
    // Matching neither folds case nor trims spaces; anything but an exact name gives no value.
    for (const char* text : {"Exit", "EXEC", " fork", "fork ", ""}) {
        EXPECT_EQ(fromRawValue<ProcessObservationKind>(text), std::nullopt) << text;
    }
}

// Unset optionals are left out rather than written as null, and the keys are compared in the order
// written. The id is read in lower case and written in upper case.
TEST(ProcessObservationEvent, WritesOnlyPresentOptionals) {
    ProcessObservationEvent event;
    event.id = *Uuid::parse("6f1c2d3e-4a5b-4c6d-8e7f-0123456789ab");
    event.kind = ProcessObservationKind::fork;
    event.process.identity.auditToken = AuditToken(32, 3);
    event.messageVersion = 1;
    event.summary = "Observed fork for zsh (pid 3).";

    const Json json = toJson(event);
    std::vector<std::string> keys;
    for (const auto& item : json.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "observedAt", "kind", "process", "messageVersion", "summary"}));
    EXPECT_EQ(json["id"], "6F1C2D3E-4A5B-4C6D-8E7F-0123456789AB");
    EXPECT_EQ(decodeJson<ProcessObservationEvent>(writeJsonCompact(json)), event);
}

}  // namespace
}  // namespace corvagate

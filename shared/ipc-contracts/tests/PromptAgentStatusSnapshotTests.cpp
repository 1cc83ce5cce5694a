/*
 * Pins down the JSON form of the agent status and the automation command. Decoding a minimal
 * status shows which keys may be missing, and encoding a nearly full one shows which keys are
 * written and that the text decodes to an equal value. Command presets are matched against their
 * exact dashed spelling.
 */
#include "ipc-contracts/PromptAgentStatusSnapshot.hpp"

#include <string>

#include <gtest/gtest.h>

#include "ipc-contracts/PromptAgentAutomationCommand.hpp"

namespace corvagate {
namespace {

// Leaves out the keys that have defaults, so decoding it shows what each of them falls back to.
const char* const kMinimalStatus =
    R"({"updatedAt":"2026-03-01T08:30:05Z","listenerReady":true,"loopbackListenerReady":false,)"
    R"("manifestPublished":true,"statusText":"Listening"})";

// Leaves exactly three kinds of gap for the tests to look for: no time of last receipt, no port on
// the active prompt, and two flags still at their defaults. The queued prompt does have a port, so
// both forms of that field are covered.
PromptAgentStatusSnapshot fullStatus() {
    PromptAgentStatusSnapshot status;
    status.updatedAt = *parseIso8601("2026-03-01T08:30:05Z");
    status.listenerReady = true;
    status.lastPromptResolvedAt = *parseIso8601("2026-03-01T08:29:00Z");
    status.statusText = "Waiting";
    status.promptWindowVisible = true;
    status.activePromptCount = 2;
    status.activePrompt = PromptAgentActivePromptSnapshot{*Uuid::parse("00000000-0000-4000-8000-000000000001"),
                                                          "api.vendor.test",
                                                          std::nullopt,
                                                          2,
                                                          "curl",
                                                          "curl -> api"};
    status.queuedPrompts = {{*Uuid::parse("00000000-0000-4000-8000-000000000002"), "b.test", 443, "git", "git -> b"}};
    return status;
}

TEST(PromptAgentStatusSnapshot, OptionalKeysHaveTheirDefaultsAndStatusTextIsRequired) {
    const auto status = decodeJson<PromptAgentStatusSnapshot>(kMinimalStatus);
    EXPECT_TRUE(status.listenerReady);
    EXPECT_FALSE(status.promptWindowVisible);
    EXPECT_EQ(status.activePromptCount, 0);
    EXPECT_FALSE(status.activePrompt);
    EXPECT_TRUE(status.queuedPrompts.empty());
    EXPECT_FALSE(status.lastPromptReceivedAt);

    // Removing one key from a document known to decode makes that key the sole cause of the error.
    // The edited tree is turned back into text because the decoder takes text.
    Json withoutText = parseJson(kMinimalStatus);
    withoutText.erase("statusText");
    EXPECT_THROW(decodeJson<PromptAgentStatusSnapshot>(writeJsonCompact(withoutText)), JsonReadError);
}

TEST(PromptAgentStatusSnapshot, WritesEveryKeyButAbsentOptionals) {
    const PromptAgentStatusSnapshot status = fullStatus();
    const Json written = toJson(status);
    // `loopbackListenerReady` and `manifestPublished` are not set by `fullStatus`, so finding them
    // here shows that default values are written too.
    for (const char* key :
         {"updatedAt", "listenerReady", "loopbackListenerReady", "manifestPublished", "lastPromptResolvedAt",
          "statusText", "promptWindowVisible", "activePromptCount", "activePrompt", "queuedPrompts"}) {
        EXPECT_TRUE(written.contains(key)) << key;
    }
    // An absent optional has no key at all; it is not written as null.
    EXPECT_FALSE(written.contains("lastPromptReceivedAt"));
    EXPECT_FALSE(written["activePrompt"].contains("port"));
    EXPECT_EQ(written["queuedPrompts"][0]["port"], 443);
    EXPECT_FALSE(written["queuedPrompts"][0].contains("queueCount"));
    EXPECT_EQ(decodeJson<PromptAgentStatusSnapshot>(writeJsonPretty(written)), status);

    PromptAgentStatusSnapshot idle = status;
    idle.activePrompt.reset();
    EXPECT_FALSE(toJson(idle).contains("activePrompt"));
}

TEST(PromptAgentAutomationCommand, PresetIsItsDashedNameExactly) {
    const auto command = decodeJson<PromptAgentAutomationCommand>(
        R"({"promptID":"00000000-0000-4000-8000-000000000001","preset":"block-session",)"
        R"("createdAt":"2026-03-01T08:30:05Z"})");
    EXPECT_EQ(command.preset, FlowPromptAutomationPreset::blockSession);
    EXPECT_EQ(decodeJson<PromptAgentAutomationCommand>(encodeJsonPretty(command)), command);

    // Each spelling misses in one way: letter case, the enumerator's own form, and a leading
    // space. Accepting one would mean that names are folded or trimmed before the lookup.
    for (const char* preset : {"Block-Session", "blockSession", " block-session"}) {
        const std::string text = std::string(R"({"promptID":"00000000-0000-4000-8000-000000000001","preset":")") +
                                 preset + R"(","createdAt":"2026-03-01T08:30:05Z"})";
        EXPECT_THROW(decodeJson<PromptAgentAutomationCommand>(text), JsonReadError) << preset;
    }
}

}  // namespace
}  // namespace corvagate

/*
 * Checks the replacement of macOS wording by Linux wording, first through whole sentences and then
 * through the phrase table itself. The sentences show what a reader would see, while the table
 * test guards the order of entries on which those results rest. A new phrase should therefore
 * satisfy both: its own sentence and a place in the table that hides no other phrase.
 */
#include "foundation/LinuxCounterparts.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvagate {
namespace {

// The same words can need different replacements by context: "System Settings" alone becomes
// "Desktop Settings", but after "approval in" it becomes "the administrator prompt". Articles
// belong to the phrase where they must change, as in "an Endpoint Security approval" to "a kernel
// process-event approval". Matching is exact, so a doubled space or a split "macO S" leaves the
// text as it was.
TEST(LinuxCounterparts, ReplacesTheLongestPhraseAndLeavesOtherTextAlone) {
    const struct {
        std::string written;
        std::string shown;
    } cases[] = {
        {"Approve CorvaGate in System Settings > General > Login Items & Extensions, then refresh diagnostics.",
         "Approve CorvaGate in the administrator prompt that Install Extensions raises, then refresh diagnostics."},
        {"Approve In System Settings", "Approve As Administrator"},
        {"When macOS requests approval, allow CorvaGate in Login Items & Extensions and then refresh diagnostics.",
         "When Linux requests approval, allow CorvaGate in the administrator prompt and then refresh diagnostics."},
        {"any remaining System Settings steps on this Mac.", "any remaining approval steps on this computer."},
        {"Flow Filter is waiting for user approval in System Settings.",
         "Flow Filter is waiting for user approval in the administrator prompt."},
        {"Nothing to change here: macO S, System  Settings.", "Nothing to change here: macO S, System  Settings."},
        {"System Settings", "Desktop Settings"},
        {"macOS Network Firewall", "Linux Network Firewall"},
        {"CorvaGate watches new connections on your Mac.", "CorvaGate watches new connections on your computer."},
        {"This quick setup will activate the extension, point you to the right System Settings panel, and let you "
         "choose the default behavior for unknown traffic.",
         "This quick setup will activate the extension, point you to the administrator prompt, and let you choose "
         "the default behavior for unknown traffic."},
        {"Save the `NEFilterManager` preference and turn on CorvaGate network filtering.",
         "Save the content filter preference and turn on CorvaGate network filtering."},
        {"the NEFilterManager vendor configuration", "the NEFilterManager vendor configuration"},
        {"Approve Endpoint Security access if macOS prompts", "Approve kernel process-event access if Linux prompts"},
        {"If macOS shows an Endpoint Security approval prompt",
         "If Linux shows a kernel process-event approval prompt"},
        {"Mach service", "Loopback TCP"},
        {"Fix Network Extension Entitlement", "Fix Network Filter Entitlement"},
        {"selected as the active Network Extension provider.", "selected as the active network filter provider."},
        {"", ""},
    };
    // Whole strings are compared, so the words around a phrase must come through unchanged as
    // well.
    for (const auto& testCase : cases) EXPECT_EQ(withLinuxCounterparts(testCase.written), testCase.shown);
}

// A phrase that contains another must come first, or the shorter one would take its start.
TEST(LinuxCounterparts, NoPhraseIsHiddenByAnEarlierOne) {
    const auto table = linuxCounterparts();
    // Every entry is checked against all those before it. If "System Settings" stood ahead of a
    // longer phrase beginning with it, the longer one could never match.
    for (std::size_t later = 0; later < table.size(); ++later) {
        for (std::size_t earlier = 0; earlier < later; ++earlier) {
            // An earlier phrase that is equal or empty is also found, at position 0, so duplicates
            // and empty entries fail here too.
            EXPECT_EQ(table[later].written.find(table[earlier].written), std::string_view::npos)
                << table[later].written << " contains " << table[earlier].written;
        }
    }
}

}  // namespace
}  // namespace corvagate

/*
 * These tests pin down how buildStatus turns the facts about one extension into a state, texts and
 * a next action. The first runs a table of handmade inputs against thirteen numbered rules, of
 * which the first that applies wins, and looks up the expected texts by rule number. The second
 * stays with one of those rules, unreadable filter preferences, and checks that the advice follows
 * the cause. The third covers the reading of entitlement values, whose strictness shows in several
 * rows of the first table. Properties, entitlements and filter state are passed straight in,
 * without a refresh, while a request in flight is planted in the coordinator's own set.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "ActivationTestSupport.hpp"
#include "foundation/LinuxCounterparts.hpp"
#include "foundation/Text.hpp"

namespace corvagate {
namespace {

using Access = CorvaGateActivationCoordinatorTesting;
using Component = CorvaGateProtectedComponent;
using State = CorvaGateActivationState;
using Properties = platform::SystemExtensionProperties;
using Object = platform::PropertyListObject;

constexpr const char* installKey = "com.apple.developer.system-extension.install";
constexpr const char* networkExtensionKey = "com.apple.developer.networking.networkextension";
// Goes in as the load error of the filter state and is expected back as the detail of the status.
constexpr const char* loadError = "The preference could not be loaded.";

// Covers the three flags that the rows vary and fixes the fields before them.
// isEnabledButNotRunning is left at its default, so a test that needs it sets it afterwards.
Properties propertyWith(bool enabled, bool awaitingApproval, bool uninstalling) {
    return Properties{"", "1.0", "42", enabled, awaitingApproval, uninstalling};
}

// The kind of the value is kept: a boolean true and the text "true" give different snapshots, and
// for the install key the rules accept the boolean but not the text.
EntitlementSnapshot granting(const char* key, Object value) { return EntitlementSnapshot({{key, std::move(value)}}); }

// Rows are found by position, rule n at index n - 1, so they must stay in rule order without gaps.
// Inserting a rule means renumbering the rows after it and the cases that name them.
struct RuleTexts {
    int rule;
    State state;
    // This text and the ones below may use the other system's words. They go through
    // withLinuxCounterparts before they are compared, so they are not always what a user reads.
    const char* summary;
    const char* detail;
    const char* actionTitle;  // null: no next action
    // Looked at only when actionTitle is set.
    const char* actionDetail;
};

// Rules 3 and 12 as the process observer words them; rule 6's detail is the load error of the cases
// below.
const RuleTexts ruleTexts[] = {
    {1, State::notInstalled, "Not embedded in the app bundle.",
     "The built app does not currently contain this system extension in Contents/Library/SystemExtensions.",
     "Embed System Extensions",
     "Regenerate the project and rebuild the app so the system extension target is copied into the app bundle."},
    {2, State::degraded, "Host app cannot install system extensions yet.",
     "The running CorvaGate app is missing `com.apple.developer.system-extension.install`, so macOS activation "
     "requests will fail until signing is updated.",
     "Add Install Entitlement",
     "Enable the System Extension install capability for the CorvaGate app target, then rebuild and sign again."},
    {3, State::degraded, "Embedded extension is missing a required entitlement.",
     "The embedded process observer bundle is missing `com.apple.developer.endpoint-security.client`, so the "
     "component cannot become healthy yet.",
     "Fix Extension Entitlement", "Update the Process Observer entitlements, rebuild, and reinstall the app."},
    {4, State::degraded, "Flow filter entitlement is incomplete.",
     "The embedded flow-filter extension is missing the required Network Extension entitlement for a content-filter "
     "system extension.",
     "Fix Network Extension Entitlement",
     "Add the content-filter-provider-systemextension entitlement to the flow-filter extension, then rebuild and "
     "reinstall."},
    {5, State::waitingForApproval, "macOS is waiting for the user to approve this extension.",
     "Approve CorvaGate in System Settings > General > Login Items & Extensions, then refresh diagnostics.",
     "Approve In System Settings", "Open Login Items & Extensions and allow the CorvaGate system extension."},
    {6, State::degraded, "Extension is enabled, but filter preferences could not be read.", loadError,
     "Inspect Filter Preferences",
     "Check that the CorvaGate preferences helper is installed (sudo scripts/install.sh installs it) and can read "
     "/etc/corvagate/FilterConfiguration.json, then refresh the status."},
    {7, State::running, "System extension and content filter are active.",
     "The flow filter is installed, enabled, and selected as the active Network Extension provider.", nullptr, nullptr},
    {8, State::disabled, "System extension is enabled, but the content filter is off.",
     "The flow-filter bundle is active. The remaining Ticket 8 setup step is enabling the Network Extension "
     "preference.",
     "Enable Content Filter", "Save the `NEFilterManager` preference and turn on CorvaGate network filtering."},
    {9, State::running, "System extension is enabled.",
     "The process observer bundle is installed and enabled. If macOS shows an Endpoint Security approval prompt on "
     "another machine, approve CorvaGate there and refresh diagnostics.",
     nullptr, nullptr},
    {10, State::disabled, "System extension is uninstalling.",
     "macOS is in the middle of removing this bundle. Reinstall or reactivate it after the uninstall completes.",
     nullptr, nullptr},
    {11, State::waitingForApproval, "Activation request submitted.",
     "The app has asked macOS to activate this system extension. Approval or follow-up completion may still be "
     "pending.",
     nullptr, nullptr},
    {12, State::notRunning, "Installed and enabled, but not running.",
     "The process observer is installed and enabled, but systemd is not running it: it was stopped, it crashed, or "
     "it is still starting. It does its work only once it runs again.",
     "Start Process Observer", "Use the Install Extensions action to ask systemd to start the installed unit again."},
    {13, State::notInstalled, "System extension is bundled but not active on this Mac.",
     "Submit an activation request from the app, then approve the extension in System Settings if macOS asks for it.",
     "Install System Extension", "Use the Install Extensions action to ask macOS to activate this bundle."},
};

// The order of the rules is tested as much as their conditions. "approval before enabled" is
// enabled, awaiting approval and in flight all at once and expects 5, so approval comes before
// running (7) and submitted (11). "uninstalling while in flight" expects 10, ahead of 11.
TEST(ComponentStatus, FirstRuleThatAppliesDecides) {
    testing::ActivationHarness harness;
    auto& coordinator = harness.get();

    // Together with the snapshot of the matching extension below, this gets a row past the
    // entitlement rules 2 to 4, so that a later rule decides.
    const EntitlementSnapshot host = granting(installKey, true);
    const EntitlementSnapshot filterExtension =
        granting(networkExtensionKey, Object::Array{"content-filter-provider-systemextension"});
    const EntitlementSnapshot observerExtension = granting("com.apple.developer.endpoint-security.client", true);
    // The two states differ in the enabled flag alone, which separates rule 7 from rule 8. Being
    // enabled is not enough, though: rows that name com.example.OtherFilter or no provider at all
    // expect 8 as well.
    const FilterConfigurationState filterOn{true, "com.tovrel.CorvaGate.FlowFilterExtension", std::nullopt};
    const FilterConfigurationState filterOff{false, "com.tovrel.CorvaGate.FlowFilterExtension", std::nullopt};
    const Properties plain = propertyWith(false, false, false);
    const Properties enabled = propertyWith(true, false, false);
    // A stopped unit has enabled false and isEnabledButNotRunning true, so it does not pass for a
    // running one under rule 9. It expects 12 when idle, but 11 while a request is in flight.
    Properties stopped = plain;
    stopped.isEnabledButNotRunning = true;

    struct Case {
        const char* name;
        Component component;
        // Empty when no build of the extension is reported. With a bundle and the right
        // entitlements that leads to 13, or to 11 while a request is in flight.
        std::optional<Properties> property;
        // Empty here or in extension stands for entitlements that could not be read. That counts
        // like a missing entitlement: rule 2 for the host, rule 3 for the observer and rule 4 for
        // the filter.
        std::optional<EntitlementSnapshot> host;
        std::optional<EntitlementSnapshot> extension;
        // Observer rows carry a filter state too, though it must not affect them: "observer
        // running" has the content filter off and still expects 9.
        FilterConfigurationState filter;
        // False hands buildStatus no bundle path, and rule 1 then comes before the rest. The first
        // row also lacks host entitlements, which with a bundle would mean rule 2.
        bool bundled;
        bool inFlight;
        // The first rule that should apply, from 1 to 13. It selects the expected texts as well.
        int rule;
    };
    const Component F = Component::flowFilter;
    const Component O = Component::processObserver;
    // The filter's entitlement is judged by the texts in its list. {true, 7,
    // "content-filter-provider"} counts by its one text and passes rule 4, then ends at 13 because
    // no build is reported and no request is in flight. The same name as a bare text expects 4,
    // and so does a list with just app-proxy-provider and dns-proxy.
    const Case cases[] = {
        {"no bundle, nor host entitlements", F, enabled, std::nullopt, filterExtension, filterOn, false, false, 1},
        {"observer not embedded", O, std::nullopt, host, observerExtension, filterOn, false, true, 1},
        {"host entitlements unreadable", F, enabled, std::nullopt, filterExtension, filterOn, true, false, 2},
        {"host grants the text \"true\"", F, enabled, granting(installKey, "true"), filterExtension, filterOn, true,
         false, 2},
        {"host grants false", O, enabled, granting(installKey, false), observerExtension, filterOn, true, false, 2},
        {"observer without its entitlement", O, enabled, host, EntitlementSnapshot{}, filterOn, true, false, 3},
        {"observer's entitlement false", O, enabled, host,
         granting("com.apple.developer.endpoint-security.client", false), filterOn, true, false, 3},
        {"observer's entitlements unreadable", O, enabled, host, std::nullopt, filterOn, true, false, 3},
        {"filter's entitlements unreadable", F, enabled, host, std::nullopt, filterOn, true, false, 4},
        {"filter entitlement names other kinds", F, enabled, host,
         granting(networkExtensionKey, Object::Array{"app-proxy-provider", "dns-proxy"}), filterOn, true, false, 4},
        {"filter entitlement a single text, not a list", F, enabled, host,
         granting(networkExtensionKey, "content-filter-provider"), filterOn, true, false, 4},
        {"mixed list reduced to its texts", F, std::nullopt, host,
         granting(networkExtensionKey, Object::Array{true, 7, "content-filter-provider"}), filterOn, true, false, 13},
        {"approval before enabled", F, propertyWith(true, true, false), host, filterExtension, filterOn, true, true, 5},
        {"observer awaiting approval", O, propertyWith(false, true, false), host, observerExtension, filterOn, true,
         false, 5},
        {"filter preferences unreadable", F, enabled, host, filterExtension,
         FilterConfigurationState{true, "com.tovrel.CorvaGate.FlowFilterExtension", loadError}, true, false, 6},
        {"filter running", F, enabled, host, filterExtension, filterOn, true, false, 7},
        {"content filter off", F, enabled, host, filterExtension, filterOff, true, false, 8},
        {"another provider selected", F, enabled, host, filterExtension,
         FilterConfigurationState{true, "com.example.OtherFilter", std::nullopt}, true, false, 8},
        {"no provider configuration", F, enabled, host, filterExtension,
         FilterConfigurationState{true, std::nullopt, std::nullopt}, true, false, 8},
        {"observer running", O, enabled, host, observerExtension, filterOff, true, false, 9},
        {"uninstalling while in flight", O, propertyWith(false, false, true), host, observerExtension, filterOff, true,
         true, 10},
        {"in flight, no property", F, std::nullopt, host, filterExtension, filterOn, true, true, 11},
        {"in flight, neither enabled nor waiting", O, plain, host, observerExtension, filterOn, true, true, 11},
        {"in flight while stopped", O, stopped, host, observerExtension, filterOn, true, true, 11},
        {"observer installed and enabled, but stopped", O, stopped, host, observerExtension, filterOn, true, false, 12},
        {"no longer in flight, no property", F, std::nullopt, host, filterExtension, filterOn, true, false, 13},
        {"bundled, neither enabled nor waiting", O, plain, host, observerExtension, filterOn, true, false, 13},
    };

    for (const Case& c : cases) {
        // The rows share the assertions below, so a failure needs the row's name to be traced.
        SCOPED_TRACE(c.name);
        const ManagedExtension& descriptor = harness.descriptor(c.component);
        const auto status = harness.onMain([&] {
            auto& inFlight = Access::activationRequestsInFlight(coordinator);
            // One coordinator serves all the rows. A component left in the set by an earlier row,
            // such as "observer not embedded", would turn a later row that expects 13 into 11.
            inFlight.clear();
            if (c.inFlight) inFlight.insert(c.component);
            // The path is made up and no such directory is created: having a path at all is what
            // makes the extension count as bundled.
            const std::optional<std::filesystem::path> bundle =
                c.bundled ? std::optional(harness.appBundle / "Contents/Library/SystemExtensions/x.systemextension")
                          : std::nullopt;
            // The host's snapshot goes before the extension's. Both have the same type, so
            // swapping them would compile, and rows meant for later rules would stop at rule 2.
            return Access::buildStatus(coordinator, descriptor, c.property, c.host, c.extension, c.filter, bundle);
        });
        // Rule 1 is index 0 and rule 13 is index 12; a number outside that range would read beyond
        // the table.
        const RuleTexts& texts = ruleTexts[c.rule - 1];
        EXPECT_EQ(status.component, c.component);
        EXPECT_EQ(status.state, texts.state) << "rule " << c.rule;
        EXPECT_EQ(status.summary.str(), withLinuxCounterparts(texts.summary));
        EXPECT_EQ(status.detail.str(), withLinuxCounterparts(texts.detail));
        // The comparisons above could miss a phrase that withLinuxCounterparts does not translate,
        // since both sides would then hold it. These checks look for the other system's names in
        // the result itself.
        testing::expectNoOtherSystemNames(status.summary.str());
        testing::expectNoOtherSystemNames(status.detail.str());
        if (status.nextAction) testing::expectNoOtherSystemNames(status.nextAction->detail.str());
        // The title decides: null means that the optional must be empty, not that it holds an
        // action with blank texts.
        if (texts.actionTitle == nullptr) {
            EXPECT_EQ(status.nextAction, std::nullopt);
        } else {
            // An empty optional compares unequal to an action, so a missing action fails here
            // without being dereferenced.
            EXPECT_EQ(status.nextAction, (CorvaGateNextAction{Text(withLinuxCounterparts(texts.actionTitle)),
                                                              Text(withLinuxCounterparts(texts.actionDetail))}));
        }
        EXPECT_EQ(status.bundleIdentifier.str(), descriptor.bundleIdentifier);
        EXPECT_EQ(status.isBundled, c.bundled);
        EXPECT_EQ(status.isRequestInFlight, c.inFlight);
        // Exact equality holds because the clock is manual and this test does not move it.
        EXPECT_EQ(status.lastUpdatedAt, harness.clock.now());
        EXPECT_TRUE(status.isLoaded);
        // Rules 2 to 4 give the state degraded too, so the state alone does not tell unreadable
        // preferences from a signing problem. This flag is set for rule 6 and for no other.
        EXPECT_EQ(status.configurationUnreadable, c.rule == 6) << "the filter runs, with what it holds unknown";
    }
}

// What to do about preferences that could not be read follows what failed: a read nobody answered is
// tried again, one polkit refused names polkit, its action and what the person can do (from the table
// of Linux counterparts, never an entitlement), and any other failure points at the helper.
TEST(ComponentStatus, AnUnreadableConfigurationIsAdvisedByWhatFailed) {
    testing::ActivationHarness harness;
    // An enabled build, with both entitlements in order and a bundle path given below, gets past
    // rules 1 to 5, so the load error decides.
    const Properties enabled = propertyWith(true, false, false);
    const EntitlementSnapshot host = granting(installKey, true);
    const EntitlementSnapshot filterExtension =
        granting(networkExtensionKey, Object::Array{"content-filter-provider-systemextension"});
    struct Case {
        const char* name;
        // No row sets both this flag and refused. With neither set, the advice falls back to
        // checking the helper.
        bool timedOut;
        bool refused;
        const char* actionTitle;
        const char* actionDetail;
    };
    for (const Case& c : {
             Case{"timed out", true, false, "Read Filter Preferences Again",
                  "The CorvaGate preferences helper, or polkit for it, did not answer in time; nothing was refused. "
                  "Refresh the status to try again."},
             Case{"refused by polkit", false, true, "Inspect Filter Preferences",
                  "polkit refused to let CorvaGate read the filter preferences: its action "
                  "com.tovrel.CorvaGate.filter-preferences.load is allowed by default only in the active local "
                  "session. Use CorvaGate from the active desktop session, or ask an administrator to allow that "
                  "action for you with a polkit rule, then refresh the status."},
             Case{"the helper failed", false, false, "Inspect Filter Preferences",
                  "Check that the CorvaGate preferences helper is installed (sudo scripts/install.sh installs it) and "
                  "can read /etc/corvagate/FilterConfiguration.json, then refresh the status."},
         }) {
        SCOPED_TRACE(c.name);
        // Enabled is false and no provider is named here, while the matching row of the first test
        // has both. Rule 6 applies either way, so the load error comes before what the state says
        // about the filter.
        FilterConfigurationState unreadable{false, std::nullopt, loadError};
        unreadable.loadTimedOut = c.timedOut;
        unreadable.loadRefused = c.refused;
        const auto status = harness.onMain([&] {
            return Access::buildStatus(harness.get(), harness.descriptor(Component::flowFilter), enabled, host,
                                       filterExtension, unreadable,
                                       harness.appBundle / "Contents/Library/SystemExtensions/x.systemextension");
        });
        EXPECT_EQ(status.state, State::degraded);
        // The detail stays the load error in all three rows; the cause shows in the next action.
        EXPECT_EQ(status.detail.str(), loadError);
        // ASSERT ends the test here, because the lines below dereference the optional.
        ASSERT_TRUE(status.nextAction);
        // Compared as written, without withLinuxCounterparts: these expectations are already in
        // this system's words.
        EXPECT_EQ(status.nextAction->title.str(), c.actionTitle);
        EXPECT_EQ(status.nextAction->detail.str(), c.actionDetail);
        // Lowercasing first means that a capitalised "Entitlement" is caught too.
        EXPECT_EQ(lowercased(status.nextAction->detail.str()).find("entitlement"), std::string::npos);
    }
}

TEST(ComponentStatus, EntitlementTextsAndGrants) {
    // The keys hold values of different kinds, so a reader that quietly converted one kind into
    // another would be noticed.
    const EntitlementSnapshot entitlements({
        {"list", Object::Array{"a", true, 3, "b", Object::Array{"nested"}}},
        {"text", "a"},
        {"flag", true},
        {"off", false},
        {"word", "true"},
        {"one", 1},
    });
    // The texts of the list come back in their order and the other elements are dropped. Here true
    // and 3 go, and "nested" is not lifted out of its inner array.
    EXPECT_EQ(entitlements.strings("list"), (std::vector<std::string>{"a", "b"}));
    // A bare text is not taken as a list of one. It gives an empty result, as do a missing key and
    // an empty snapshot, so a caller need not check for the key first.
    EXPECT_TRUE(entitlements.strings("text").empty());
    EXPECT_TRUE(entitlements.strings("missing").empty());
    EXPECT_TRUE(EntitlementSnapshot{}.strings("list").empty());
    // Only a boolean true grants. The text "true", the number 1 and a list that is not empty do
    // not, and a missing key counts as not granted. This is why the row in which the host grants
    // the text "true" expects rule 2.
    EXPECT_TRUE(entitlements.grants("flag"));
    for (const char* key : {"off", "word", "one", "list", "missing"}) EXPECT_FALSE(entitlements.grants(key)) << key;
}

}  // namespace
}  // namespace corvagate

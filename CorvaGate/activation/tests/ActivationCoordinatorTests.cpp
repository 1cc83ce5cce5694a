/*
 * Tests the inner steps of the activation coordinator one at a time: the snapshot it starts with,
 * the choice among reported builds, the search for an embedded bundle, the read of the filter's
 * configuration and the publication of a snapshot. Those steps are reached through
 * CorvaGateActivationCoordinatorTesting, here Access, on a coordinator that an ActivationHarness
 * surrounds with fakes and a clock the test moves. Calls on the coordinator go through
 * harness.onMain, and harness.main.runReady then runs what they posted, so a check made inside the
 * onMain call separates what happens at once from what happens later.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "ActivationTestSupport.hpp"

namespace corvagate {
namespace {

using Access = CorvaGateActivationCoordinatorTesting;
using Component = CorvaGateProtectedComponent;
using State = CorvaGateActivationState;
using Properties = platform::SystemExtensionProperties;

TEST(ActivationCoordinator, StartsFromTheInitialSnapshotWithoutPublishingOrAsking) {
    testing::ActivationHarness harness;
    int published = 0;
    // The observer is registered before the queue runs, so a publication made by the registration
    // itself or by a task left over from construction would both be counted.
    harness.onMain([&] { harness.get().setOnSnapshotChange([&](CorvaGateActivationSnapshot) { ++published; }); });
    harness.main.runReady();

    const auto snapshot = harness.onMain([&] { return harness.get().currentSnapshot(); });
    ASSERT_EQ(snapshot.components.size(), 2u);
    const std::pair<Component, const char*> expected[] = {
        {Component::flowFilter, "com.tovrel.CorvaGate.FlowFilterExtension"},
        {Component::processObserver, "com.tovrel.CorvaGate.ProcessObserverExtension"},
    };
    for (std::size_t i = 0; i < 2; ++i) {
        const CorvaGateComponentStatus& status = snapshot.components[i];
        EXPECT_EQ(status, (CorvaGateComponentStatus{expected[i].first, State::notInstalled, "Status not loaded yet.",
                                                    "Refreshing bundled system-extension state.", std::nullopt,
                                                    expected[i].second, false, false, std::nullopt, false}))
            << "not loaded: its state says nothing yet";
    }
    EXPECT_TRUE(snapshot.manualSetupSteps.empty());
    EXPECT_EQ(snapshot.lastEvent, std::nullopt);
    EXPECT_EQ(snapshot.lastUpdatedAt, std::nullopt);

    EXPECT_EQ(published, 0);
    EXPECT_TRUE(harness.systemExtensions.submissions().empty());
    EXPECT_EQ(harness.filterPreferences.loadCount(), 0u);

    const auto table = harness.onMain([&] { return Access::managedExtensions(harness.get()); });
    // The identifiers and the entitlement are spelled out instead of taken from the constants in
    // ManagedExtension.hpp, so a changed constant fails here. The order counts too, because the
    // statuses follow it.
    EXPECT_EQ(table, (std::vector<ManagedExtension>{
                         {Component::flowFilter, "com.tovrel.CorvaGate.FlowFilterExtension", true, std::nullopt},
                         {Component::processObserver, "com.tovrel.CorvaGate.ProcessObserverExtension", false,
                          "com.apple.developer.endpoint-security.client"},
                     }));
    EXPECT_EQ(harness.onMain([&] { return Access::featureFlags(harness.get()); }), CorvaGateFeatureFlags{});
}

TEST(ActivationCoordinator, PreferredPropertyRanksEnabledThenWaitingThenPlainThenUninstalling) {
    // The three flags are enabled, waiting for approval and uninstalling, in that order. Each
    // build has its own identifier and version, so an equal result can come from one entry alone.
    const Properties uninstalling{"a", "1", "1", false, false, true};
    const Properties plain{"b", "1", "2", false, false, false};
    const Properties waiting{"c", "1", "3", false, true, false};
    const Properties enabled{"d", "1", "4", true, false, false};
    const Properties otherPlain{"e", "1", "5", false, false, false};
    const Properties otherUninstalling{"f", "1", "6", false, false, true};
    struct Case {
        std::vector<Properties> properties;
        std::optional<Properties> expected;
    };
    // The best entry is last or in the middle in some rows, so that simply taking the first one
    // fails. Within one rank the earlier entry wins: plain before otherPlain, uninstalling before
    // otherUninstalling. A build being uninstalled is still returned when there is nothing better,
    // and nullopt is the answer for an empty list.
    const Case cases[] = {
        {{uninstalling, plain, enabled}, enabled},
        {{plain, uninstalling}, plain},
        {{uninstalling, otherUninstalling}, uninstalling},
        {{plain, otherPlain}, plain},
        {{plain, waiting, otherPlain}, waiting},
        {{waiting, enabled}, enabled},
        {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Access::preferredProperty(c.properties), c.expected)
            << (c.expected ? c.expected->bundleIdentifier : "none");
    }
}

class EmbeddedBundleTest : public ::testing::Test {
protected:
    // <app>/Contents/Library/SystemExtensions/<name>, with an Info.plist holding `infoPropertyList`
    // unless it is null.
    void makeItem(const std::string& name, const char* infoPropertyList) {
        const auto item = extensions / name;
        std::filesystem::create_directories(item / "Contents");
        if (infoPropertyList != nullptr) std::ofstream(item / "Contents" / "Info.plist") << infoPropertyList;
    }
    static std::string declaring(const std::string& identifier) {
        return "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleIdentifier</key><string>" +
               identifier + "</string></dict></plist>";
    }
    std::optional<std::filesystem::path> lookUp(Component component) {
        return harness.onMain([&] { return Access::embeddedBundleURL(harness.get(), harness.descriptor(component)); });
    }

    testing::ActivationHarness harness;
    // Must stay below harness: members are initialized in the order of their declaration, and this
    // path is built from harness.appBundle. The folder itself is not created here but by makeItem.
    std::filesystem::path extensions = harness.appBundle / "Contents" / "Library" / "SystemExtensions";
};

TEST_F(EmbeddedBundleTest, FindsABundleByItsIdentifierThenFallsBackToItsName) {
    const std::string filter = "com.tovrel.CorvaGate.FlowFilterExtension";
    const std::string observer = "com.tovrel.CorvaGate.ProcessObserverExtension";
    EXPECT_EQ(lookUp(Component::flowFilter), std::nullopt);  // no folder at all

    // The observer's identifier appears in a hidden item and in a list whose tags are never
    // closed, the filter's in an item with the wrong extension; none of these may match. Renamed
    // and ZZ both declare the filter's identifier properly, and the expected one is Renamed, the
    // earlier by name.
    makeItem(".Hidden.systemextension", declaring(observer).c_str());
    makeItem("Broken.systemextension", ("<plist><dict><key>CFBundleIdentifier</key><string>" + observer).c_str());
    makeItem("Filter.appex", declaring(filter).c_str());
    makeItem("Renamed.systemextension", declaring(filter).c_str());
    makeItem("Unrelated.systemextension", declaring("com.example.Other").c_str());
    makeItem("ZZ.systemextension", declaring(filter).c_str());
    EXPECT_EQ(lookUp(Component::flowFilter), extensions / "Renamed.systemextension");
    EXPECT_EQ(lookUp(Component::processObserver), std::nullopt);

    // The fallback is taken as it stands, bundle or not.
    makeItem(observer + ".systemextension", nullptr);
    EXPECT_EQ(lookUp(Component::processObserver), extensions / (observer + ".systemextension"));

    // A folder that cannot be listed counts as empty: only the fallback remains.
    harness.files.injectError(platform::FileOperation::listDirectory, extensions, EACCES);
    // Renamed.systemextension is still on disk, but its name says nothing of the identifier, so it
    // cannot be found without a listing; the observer's bundle is found by its path.
    EXPECT_EQ(lookUp(Component::flowFilter), std::nullopt);
    EXPECT_EQ(lookUp(Component::processObserver), extensions / (observer + ".systemextension"));
}

TEST(ActivationCoordinator, FilterStateReadsThePreferencesWithoutTheLock) {
    using platform::FilterPreferences;
    using platform::FilterProviderConfiguration;
    struct Case {
        const char* name;
        FilterPreferences stored;
        std::optional<std::string> loadError;
        FilterConfigurationState expected;
    };
    FilterProviderConfiguration provider;
    provider.filterDataProviderBundleIdentifier = "com.tovrel.CorvaGate.FlowFilterExtension";
    // Each row pairs stored preferences with the state they must give. An enabled filter without a
    // provider keeps its enabled flag and has no identifier. In the last row the stored
    // preferences are enabled and name a provider, yet the state carries just the error: nothing
    // stored is reported after a failed load.
    const Case cases[] = {
        {"never configured", FilterPreferences{}, std::nullopt, {false, std::nullopt, std::nullopt}},
        {"enabled without provider",
         FilterPreferences{true, std::nullopt, std::nullopt, platform::FilterGrade::firewall},
         std::nullopt,
         {true, std::nullopt, std::nullopt}},
        {"enabled with provider",
         FilterPreferences{true, provider, "CorvaGate Flow Filter", platform::FilterGrade::firewall},
         std::nullopt,
         {true, "com.tovrel.CorvaGate.FlowFilterExtension", std::nullopt}},
        {"failed load",
         FilterPreferences{true, provider, std::nullopt, platform::FilterGrade::firewall},
         "The preferences helper did not answer.",
         {false, std::nullopt, "The preferences helper did not answer."}},
    };
    for (const Case& c : cases) {
        testing::ActivationHarness harness;
        harness.filterPreferences.setStored(c.stored);
        if (c.loadError) harness.filterPreferences.failNextLoad({*c.loadError});
        std::vector<FilterConfigurationState> states;
        harness.onMain([&] {
            auto& coordinator = harness.get();
            // Nothing unlocks it in this test, so a load that queued for the lock would never
            // report, and states would still be empty after runReady.
            Access::filterPreferencesMutationLock(coordinator).lock({});  // held by someone else: not waited for
            Access::loadFilterConfigurationState(coordinator,
                                                 [&](FilterConfigurationState state) { states.push_back(state); });
            EXPECT_TRUE(states.empty()) << c.name;  // never inside the call
        });
        harness.main.runReady();
        EXPECT_EQ(states, std::vector<FilterConfigurationState>{c.expected}) << c.name;
        EXPECT_TRUE(harness.log->records().empty()) << c.name;
    }

    // A coordinator that is gone calls nothing back.
    testing::ActivationHarness harness;
    // Holding the answer keeps the load under way while the coordinator is destroyed; the release
    // afterwards then delivers it to a callback whose owner is gone.
    harness.filterPreferences.holdCompletions(true);
    bool called = false;
    harness.onMain([&] {
        Access::loadFilterConfigurationState(harness.get(), [&](FilterConfigurationState) { called = true; });
        harness.coordinator.reset();
    });
    harness.filterPreferences.release();
    harness.main.runReady();
    EXPECT_FALSE(called);
}

TEST(ActivationCoordinator, PublishingRebuildsTheChecklistAndCarriesTheRecordedEvent) {
    testing::ActivationHarness harness;
    std::vector<CorvaGateActivationSnapshot> published;
    const auto status = [](Component component, State state) {
        CorvaGateComponentStatus s;
        s.component = component;
        s.state = state;
        s.isBundled = true;
        return s;
    };
    harness.onMain([&] {
        auto& coordinator = harness.get();
        coordinator.setOnSnapshotChange(
            [&](CorvaGateActivationSnapshot snapshot) { published.push_back(std::move(snapshot)); });

        // With no event recorded, the snapshot keeps the text it is given.
        Access::updateSnapshot(coordinator,
                               {status(Component::flowFilter, State::running),
                                status(Component::processObserver, State::waitingForApproval)},
                               "Refreshed activation status.");
        ASSERT_EQ(published.size(), 1u);  // at once, not later
        EXPECT_EQ(published[0], coordinator.currentSnapshot());
        EXPECT_EQ(published[0].lastEvent, std::optional<Text>("Refreshed activation status."));
        EXPECT_EQ(published[0].lastUpdatedAt, harness.clock.now());
        EXPECT_EQ(published[0].manualSetupSteps, Access::buildChecklist(published[0].components));
        EXPECT_EQ(published[0].manualSetupSteps[2].state, CorvaGateChecklistState::attentionRequired);
    });

    // The five seconds make the next publication's time differ from the first one's, so an
    // unchanged lastUpdatedAt would be noticed, although the components stay the same.
    harness.clock.advance(std::chrono::seconds(5));
    harness.onMain([&] {
        auto& coordinator = harness.get();
        // A recorded event replaces the text, at publication and at the next update alike.
        Access::lastEvent(coordinator) = "Submitted system extension activation request.";
        Access::publishCurrentSnapshot(coordinator);
        ASSERT_EQ(published.size(), 2u);
        EXPECT_EQ(published[1].lastEvent, std::optional<Text>("Submitted system extension activation request."));
        EXPECT_EQ(published[1].components, published[0].components);
        EXPECT_EQ(published[1].lastUpdatedAt, harness.clock.now());

        // The one status given replaces the previous two rather than being merged with them, and
        // the checklist is rebuilt from it alone: the filter's degraded state now asks for
        // attention at index 1.
        Access::updateSnapshot(coordinator, {status(Component::flowFilter, State::degraded)},
                               "Refreshed activation status.");
        EXPECT_EQ(published[2].lastEvent, std::optional<Text>("Submitted system extension activation request."));
        EXPECT_EQ(published[2].manualSetupSteps[1].state, CorvaGateChecklistState::attentionRequired);
        EXPECT_EQ(published[2].manualSetupSteps[4].state, CorvaGateChecklistState::pending);

        // The observer's copy is its own.
        published[2].components.clear();
        EXPECT_EQ(coordinator.currentSnapshot().components.size(), 1u);
    });
}

}  // namespace
}  // namespace corvagate

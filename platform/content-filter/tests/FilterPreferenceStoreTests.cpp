/*
 * Checks the fake preference store that other tests can stand on. Loads and saves are queued on a
 * manual executor and their callbacks append to one list of events, so the list shows both the
 * results and their order. Nothing completes until runReady() is called, and held calls also need
 * release() first.
 */
#include "platform/content-filter/FilterPreferenceStore.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "testing/FakeFilterPreferenceStore.hpp"
#include "testing/ManualExecutor.hpp"

namespace corvagate::platform {
namespace {

TEST(FakeFilterPreferenceStore, CompletesOnTheExecutorAndSavesAllOrNothing) {
    ManualClock clock;
    ManualExecutor main(clock);
    FakeFilterPreferenceStore store(main);
    std::vector<std::string> events;
    // The callback runs after this lambda has returned, so it takes its own copy of the name;
    // events lives to the end of the test and can be shared by reference.
    const auto loadInto = [&](std::string name) {
        store.load([&events, name](FilterPreferencesLoadResult result) {
            if (const auto* preferences = std::get_if<FilterPreferences>(&result)) {
                events.push_back(name + (preferences->isEnabled ? " on" : " off"));
            } else {
                events.push_back(name + " " + std::get<FilterPreferencesError>(result).localizedDescription);
            }
        });
    };
    const auto saveFrom = [&](std::string name, bool enabled) {
        store.save(FilterPreferences{enabled, std::nullopt, "CorvaGate Flow Filter", FilterGrade::firewall},
                   [&events, name](std::optional<FilterPreferencesError> error) {
                       events.push_back(name + (error ? " " + error->localizedDescription : " saved"));
                   });
    };

    loadInto("load");
    EXPECT_TRUE(events.empty());
    main.runReady();
    EXPECT_EQ(events, std::vector<std::string>{"load off"});

    // The failure is used up by one save: "refused" is turned down and "enable" goes through. That
    // makes two attempts but one history entry.
    store.failNextSave({"denied"});
    saveFrom("refused", true);
    saveFrom("enable", true);
    store.failNextLoad({"no bus"});
    loadInto("failed load");
    main.runReady();
    EXPECT_EQ(store.saveAttemptCount(), 2u);
    ASSERT_EQ(store.saveHistory().size(), 1u);
    EXPECT_TRUE(store.stored().isEnabled);

    // Held calls take effect when released, in the order the test chooses.
    store.holdCompletions(true);
    // Index 0 is the held save and index 1 the held load. Releasing the load first lets it still
    // see the filter on, since the earlier save has not taken effect yet.
    saveFrom("disable", false);
    loadInto("held load");
    store.release(1);
    store.release(0);
    main.runReady();
    EXPECT_EQ(events, (std::vector<std::string>{"load off", "refused denied", "enable saved", "failed load no bus",
                                                "held load on", "disable saved"}));
    EXPECT_FALSE(store.stored().isEnabled);
}

}  // namespace
}  // namespace corvagate::platform

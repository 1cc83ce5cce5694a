/*
 * Tests reach the coordinator by two routes: static accessors that open its internal state and
 * operations, and a harness that builds one from fakes and drives it by hand. The harness creates
 * the coordinator on the first get(), so the feature flags, command runner and composition workers
 * have to be chosen before that call. Work on the coordinator goes through onMain, and what a
 * refresh leaves queued runs when the main executor is drained. The harness destructor takes the
 * coordinator down on that same executor, while the fakes still exist.
 */
#pragma once

// A coordinator on a manual executor with every service faked, and the way in to its own
// operations for tests.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CorvaGate/activation/CorvaGateActivationCoordinator.hpp"
#include "platform/base/WorkerThreads.hpp"
#include "testing/CapturingLogSink.hpp"
#include "testing/FakeEntitlementsReader.hpp"
#include "testing/FakeFileSystem.hpp"
#include "testing/FakeFilterPreferenceStore.hpp"
#include "testing/FakeProcessInformation.hpp"
#include "testing/FakeSystemExtensionService.hpp"
#include "testing/ManualClock.hpp"
#include "testing/ManualExecutor.hpp"
#include "testing/RunOn.hpp"
#include "testing/TemporaryDirectory.hpp"

namespace corvagate {

// The coordinator's own operations and fields, for tests.
struct CorvaGateActivationCoordinatorTesting {
    using C = CorvaGateActivationCoordinator;

    // Returned as a reference, like the in-flight set below, so a test can plant a value as well
    // as read it. Such a write changes the coordinator directly and publishes no snapshot.
    static std::optional<std::string>& lastEvent(C& c) { return c.lastEvent_; }
    static std::set<CorvaGateProtectedComponent>& activationRequestsInFlight(C& c) {
        return c.activationRequestsInFlight_;
    }
    static const std::vector<ManagedExtension>& managedExtensions(const C& c) { return c.managedExtensions_; }
    static const CorvaGateFeatureFlags& featureFlags(const C& c) { return c.featureFlags_; }
    static FilterPreferencesMutationLock& filterPreferencesMutationLock(C& c) {
        return c.filterPreferencesMutationLock_;
    }

    static std::optional<EntitlementSnapshot> entitlements(const C& c, const std::filesystem::path& code) {
        return c.entitlements(code);
    }
    static std::optional<std::filesystem::path> embeddedBundleURL(const C& c, const ManagedExtension& descriptor) {
        return c.embeddedBundleURL(descriptor);
    }
    // Needs no coordinator, like buildChecklist and the two currentUnknownTrafficMode readers:
    // they call static functions of the class, so handmade input is enough.
    static std::optional<platform::SystemExtensionProperties> preferredProperty(
        const std::vector<platform::SystemExtensionProperties>& properties) {
        return C::preferredProperty(properties);
    }
    static void loadFilterConfigurationState(C& c, std::function<void(FilterConfigurationState)> completion) {
        c.loadFilterConfigurationState(std::move(completion));
    }
    // Hands its arguments on unchanged, so the parameter list is stated by the coordinator alone.
    // A change to it surfaces when a test that calls this is compiled.
    template <class... Arguments>
    static CorvaGateComponentStatus buildStatus(const C& c, Arguments&&... arguments) {
        return c.buildStatus(std::forward<Arguments>(arguments)...);
    }
    static std::vector<CorvaGateManualSetupStep> buildChecklist(const std::vector<CorvaGateComponentStatus>& statuses) {
        return C::buildChecklist(statuses);
    }
    static void updateSnapshot(C& c, std::vector<CorvaGateComponentStatus> components,
                               std::optional<std::string> lastEvent) {
        c.updateSnapshot(std::move(components), std::move(lastEvent));
    }
    static void publishCurrentSnapshot(C& c) { c.publishCurrentSnapshot(); }

    static platform::FilterProviderConfiguration configuredFilterProviderConfiguration(
        const C& c, std::optional<platform::FilterProviderConfiguration> stored,
        std::optional<UnknownTrafficMode> mode) {
        return c.configuredFilterProviderConfiguration(std::move(stored), mode);
    }
    static VendorConfiguration mergedFlowFilterVendorConfiguration(const C& c,
                                                                   const std::optional<VendorConfiguration>& existing,
                                                                   const RuleSnapshotEnvelope& ruleSnapshot,
                                                                   const std::optional<std::string>& processGraph,
                                                                   std::optional<UnknownTrafficMode> mode) {
        return c.mergedFlowFilterVendorConfiguration(existing, ruleSnapshot, processGraph, mode);
    }
    static std::optional<std::string> currentConsoleUserHomeDirectoryPath(
        const C& c, const std::optional<VendorConfiguration>& existing) {
        return c.currentConsoleUserHomeDirectoryPath(existing);
    }
    static UnknownTrafficMode currentUnknownTrafficMode(const std::optional<VendorConfiguration>& configuration) {
        return C::currentUnknownTrafficMode(configuration);
    }
    static std::string currentUnknownTrafficModeRawValue(const std::optional<VendorConfiguration>& configuration) {
        return C::currentUnknownTrafficModeRawValue(configuration);
    }
    static VendorConfiguration mergedUnknownTrafficModeVendorConfiguration(
        const C& c, const std::optional<VendorConfiguration>& existing, const std::optional<std::string>& rawValue) {
        return c.mergedUnknownTrafficModeVendorConfiguration(existing, rawValue);
    }
};

namespace testing {

inline constexpr const char* flowFilterBundleID = "com.tovrel.CorvaGate.FlowFilterExtension";
inline constexpr const char* processObserverBundleID = "com.tovrel.CorvaGate.ProcessObserverExtension";

// A text the windows show keeps no name of the other system's parts: each has its counterpart.
inline void expectNoOtherSystemNames(std::string_view text) {
    // The search is for exact, case-sensitive substrings. EXPECT lets the loop go on after a hit,
    // so one run reports each of these names left in the text.
    for (const std::string_view name :
         {"macOS", "System Settings", "Login Items", "NEFilterManager", "Endpoint Security"})
        EXPECT_EQ(text.find(name), std::string_view::npos) << text;
}

// Runs each job at once on the thread that hands it in: a composition then ends within the task of
// the main executor that starts it, as the tests that are not about where it runs take it.
class ImmediateWorkerThreads final : public platform::WorkerThreads {
public:
    // The job has finished when run returns, so a caller must not hold a non-recursive lock that
    // the job takes as well.
    void run(platform::Task job) override { job(); }
};

// Builds the coordinator on the main executor with fakes; the application bundle is a fresh
// temporary directory "CorvaGate.app" that a test fills as it needs.
struct ActivationHarness {
    // Declaration order matters from here on: main is built from clock, the services from main,
    // and files and appBundle from directory. Members are built in this order and destroyed in
    // reverse, so moving clock below main would hand the executor an object that does not exist
    // yet.
    platform::ManualClock clock;
    platform::ManualExecutor main{clock};
    platform::FakeSystemExtensionService systemExtensions{main};
    platform::FakeFilterPreferenceStore filterPreferences{main};
    platform::FakeEntitlementsReader entitlements;
    platform::FakeProcessInformation process{{}, {}, 4242, "/home/ada"};
    std::shared_ptr<platform::CapturingLogSink> log = std::make_shared<platform::CapturingLogSink>();
    platform::TemporaryDirectory directory{"activation"};
    platform::FakeFileSystem files{directory.path()};
    std::filesystem::path appBundle = directory.path() / "CorvaGate.app";
    CorvaGateFeatureFlags featureFlags{};
    // Nothing: the system's runner.
    platform::CommandRunner* commandRunner = nullptr;
    ImmediateWorkerThreads immediateWorkers;
    // A pointer, so that a test about where composition runs can put its own workers here before
    // the first get(). Declare those before the harness, so that they outlive the coordinator.
    platform::WorkerThreads* compositionWorkers = &immediateWorkers;
    std::unique_ptr<CorvaGateActivationCoordinator> coordinator;

    // Nothing is installed: a properties read that no test scripts finishes with no builds.
    ActivationHarness() {
        std::filesystem::create_directories(appBundle / "Contents");
        systemExtensions.setInstalled(flowFilterBundleID, {});
        systemExtensions.setInstalled(processObserverBundleID, {});
    }
    ~ActivationHarness() {
        // The coordinator is destroyed on the executor it works on, not by the implicit member
        // destruction on the test's thread. This body runs before the members go, so the fakes are
        // still there during the reset. If get() was never called there is nothing to take down.
        if (coordinator) main.sync([&] { coordinator.reset(); });
    }
    // compositionWorkers points at this harness's own immediateWorkers, so a copied harness would
    // still use the workers of the first.
    ActivationHarness(const ActivationHarness&) = delete;
    ActivationHarness& operator=(const ActivationHarness&) = delete;

    template <class Work>
    auto onMain(Work&& work) {
        // The return type is plain auto, so a job that returns a reference yields a copy here.
        return platform::runOn(main, std::forward<Work>(work));
    }

    CorvaGateActivationCoordinator& get() {
        // Built once and kept: later calls return the same coordinator, with the state that
        // earlier steps left in it.
        if (!coordinator) {
            CorvaGateActivationCoordinator::Collaborators collaborators;
            collaborators.entitlementsReader = &entitlements;
            collaborators.fileSystem = &files;
            collaborators.mainBundleURL = appBundle;
            collaborators.clock = &clock;
            collaborators.processInformation = &process;
            collaborators.logSink = log;
            collaborators.commandRunner = commandRunner;
            collaborators.compositionWorkers = compositionWorkers;
            // The pointer is dereferenced right after this, and the job captures locals by
            // reference, so both rely on onMain having run the job before it returns.
            onMain([&] {
                coordinator = std::make_unique<CorvaGateActivationCoordinator>(
                    main, systemExtensions, filterPreferences, featureFlags, collaborators);
            });
        }
        return *coordinator;
    }

    // Both extensions embedded with every entitlement they need and the filter's configuration on,
    // naming the filter: what the service reports of each unit alone decides its state.
    void embedBothExtensionsWithTheirEntitlements() {
        // Creates the extension's directory inside the app bundle and returns its path, so the
        // entitlements are recorded under the very path that was made.
        const auto embedded = [&](const char* identifier) {
            const auto bundle =
                appBundle / "Contents/Library/SystemExtensions" / (std::string(identifier) + ".systemextension");
            std::filesystem::create_directories(bundle);
            return bundle;
        };
        using Object = platform::PropertyListObject;
        // The install right is recorded for the app bundle, the other two for the embedded
        // extensions. The filter's value is a list of texts, the observer's a boolean.
        entitlements.set(appBundle, {{"com.apple.developer.system-extension.install", true}});
        entitlements.set(embedded(flowFilterBundleID), {{"com.apple.developer.networking.networkextension",
                                                         Object::Array{"content-filter-provider-systemextension"}}});
        entitlements.set(embedded(processObserverBundleID), {{"com.apple.developer.endpoint-security.client", true}});
        platform::FilterPreferences on;
        // Rule 7 in the status tests needs both parts: preferences that are enabled and a provider
        // configuration that names the flow filter. With either missing, an enabled filter
        // extension is reported as having its content filter off.
        on.isEnabled = true;
        on.providerConfiguration = platform::FilterProviderConfiguration{true, false, flowFilterBundleID, std::nullopt};
        filterPreferences.setStored(on);
    }

    // What one refresh publishes with the service reporting these builds of the two units.
    CorvaGateActivationSnapshot refreshedWith(std::vector<platform::SystemExtensionProperties> flowFilter,
                                              std::vector<platform::SystemExtensionProperties> processObserver) {
        systemExtensions.setInstalled(flowFilterBundleID, std::move(flowFilter));
        systemExtensions.setInstalled(processObserverBundleID, std::move(processObserver));
        auto& made = get();
        CorvaGateActivationSnapshot published;
        // The callback is set before refresh starts, so a snapshot published at once is caught
        // too. Each publication overwrites the one before, so the last is returned, or a default
        // snapshot if none came.
        onMain([&] {
            made.setOnSnapshotChange([&](CorvaGateActivationSnapshot snapshot) { published = std::move(snapshot); });
            made.refresh();
        });
        // Runs what refresh left waiting on the main executor; without it, published could lack
        // the final state.
        main.runReady();
        // The callback refers to a local variable, so it has to be removed before this function
        // returns. A later refresh would otherwise write to a variable that is gone.
        onMain([&] { made.setOnSnapshotChange({}); });
        return published;
    }

    // Builds the coordinator if need be. The reference points into the coordinator's own list, so
    // it must not be kept beyond the coordinator's life.
    const ManagedExtension& descriptor(CorvaGateProtectedComponent component) {
        for (const auto& entry : CorvaGateActivationCoordinatorTesting::managedExtensions(get())) {
            if (entry.component == component) return entry;
        }
        throw std::logic_error("no such managed extension");
    }
};

}  // namespace testing
}  // namespace corvagate

// Every change of the content filter's preferences, and the reading back of the stored mode.

#include <exception>
#include <functional>
#include <string>
#include <utility>
#include <variant>

#include "CorvaGate/activation/CorvaGateActivationCoordinator.hpp"
#include "ipc-contracts/CorvaGateFilterVendorConfiguration.hpp"

namespace corvagate {

namespace {

using Vendor = CorvaGateFilterVendorConfiguration;
using platform::FilterPreferences;
using platform::FilterPreferencesError;
using platform::FilterPreferencesLoadResult;
using Outcome = std::optional<FilterPreferencesError>;

constexpr std::string_view filterDescription = "CorvaGate Flow Filter";

}  // namespace

// Stores the preferences for the change methods below, which call it while they hold
// filterPreferencesMutationLock_. It neither takes nor releases that lock; releasing it is up to
// the completion.
void CorvaGateActivationCoordinator::saveFilterManager(FilterPreferences preferences,
                                                       std::function<void(Outcome error)> completion) {
    CG_DCHECK_ON(mainExecutor_);
    // A read sent from now on may find what this save stores: none joins a load sent before it.
    ++savesSent_;
    filterPreferenceStore_.save(std::move(preferences), boundToCoordinator(std::move(completion)));
}

// Sets what goes with a composed configuration but leaves isEnabled alone, so each caller decides
// whether the filter is switched on, switched off or kept as it was.
void CorvaGateActivationCoordinator::writeProviderConfiguration(FilterPreferences& preferences,
                                                                platform::FilterProviderConfiguration configuration) {
    preferences.providerConfiguration = std::move(configuration);
    preferences.localizedDescription = std::string(filterDescription);
    preferences.grade = platform::FilterGrade::firewall;
}

// Runs one change as a chain: take the lock, load the stored preferences, compose on a worker,
// save, release the lock, report. The lock spans the whole chain because each save writes back
// what was loaded; two overlapping changes could load the same state, and the later save would
// then undo the earlier one.
void CorvaGateActivationCoordinator::changeFilterPreferences(Composition change,
                                                             PreferenceChangeCompletion completion) {
    CG_DCHECK_ON(mainExecutor_);
    filterPreferencesMutationLock_.lock([this, change = std::move(change), completion = std::move(completion)] {
        // The shared end of the chain, reached after a failed load, a failed composition or the
        // save, whatever its outcome. A path that skipped it would keep the lock and hold up later
        // changes. The lock is released before the completion runs, so the completion may itself
        // start another change.
        const auto finish = [this, completion](Outcome error) {
            filterPreferencesMutationLock_.unlock();
            if (completion) completion(std::move(error));
        };
        loadFilterManager([this, change, finish](FilterPreferencesLoadResult result) {
            auto* preferences = std::get_if<FilterPreferences>(&result);
            if (preferences == nullptr) return finish(std::get<FilterPreferencesError>(std::move(result)));
            composeOnWorker(std::move(*preferences), change, [this, finish](FilterPreferencesLoadResult composed) {
                auto* changed = std::get_if<FilterPreferences>(&composed);
                if (changed == nullptr) return finish(std::get<FilterPreferencesError>(std::move(composed)));
                // The save's outcome goes straight to finish, so a failed save releases the lock
                // and is reported in the same way as the earlier failures.
                saveFilterManager(std::move(*changed), finish);
            });
        });
    });
}

// Runs the change away from the main executor and brings the result back through composedReturn_.
// The job captures that object and not the coordinator itself, so a change has to work from the
// preferences and inputs it is given.
void CorvaGateActivationCoordinator::composeOnWorker(FilterPreferences preferences, Composition change,
                                                     std::function<void(FilterPreferencesLoadResult composed)> then) {
    CG_DCHECK_ON(mainExecutor_);
    // compositionInputs() checks for the main executor, so it is evaluated here, while the
    // captures are built, and not inside the job. The clock is read at that moment too: a rule
    // snapshot stamped with inputs.now bears the time the job was queued.
    compositionWorkers_.run([back = composedReturn_, inputs = compositionInputs(), preferences = std::move(preferences),
                             change = std::move(change), then = std::move(then)]() mutable {
        // If begin() refuses, the job ends at once: the change is not run and `then` is not
        // called.
        if (!back->begin()) return;
        FilterPreferencesLoadResult composed = FilterPreferencesError{};
        try {
            // The change edits the preferences in place, and they become the result only after it
            // returns. If it throws half way, the partly edited preferences are dropped and an
            // error takes their place, so they are not saved.
            change(preferences, inputs);
            composed = std::move(preferences);
        } catch (const std::exception& error) {
            // The way back is taken whatever happens, or the coordinator's end would wait for it.
            composed = FilterPreferencesError{std::string("The content filter configuration cannot be composed: ") +
                                              error.what()};
        }
        // `then` is handed over instead of being called here, because in changeFilterPreferences
        // it goes on to saveFilterManager, which checks for the main executor.
        back->finish([composed = std::move(composed), then = std::move(then)]() mutable { then(std::move(composed)); });
    });
}

// Rebuilds the stored provider configuration with the current inputs and switches the filter on in
// the same save. Rules, process graph and unknown traffic mode already stored are carried over.
void CorvaGateActivationCoordinator::enableContentFilter(std::function<void()> completion) {
    CG_DCHECK_ON(mainExecutor_);
    logger_.notice("Attempting to enable the CorvaGate content filter preference.");
    changeFilterPreferences(
        [](FilterPreferences& preferences, const CompositionInputs& inputs) {
            // The old configuration is moved out, composed anew and written back to the same
            // field. The argument is complete before writeProviderConfiguration assigns it, so the
            // two do not clash. Passing no mode keeps the stored one, or alerting if none is
            // stored.
            writeProviderConfiguration(
                preferences, configuredFilterProviderConfiguration(inputs, std::move(preferences.providerConfiguration),
                                                                   std::nullopt));
            preferences.isEnabled = true;
        },
        [this, completion = std::move(completion)](Outcome error) {
            if (error) {
                logger_.error("Failed to enable content filter: " + error->localizedDescription);
                lastEvent_ = "Failed to enable the content filter: " + error->localizedDescription;
            } else {
                lastEvent_ = std::string(contentFilterEnabledEvent);
                logger_.notice("Enabled the CorvaGate content filter preference successfully.");
            }
            // Refreshed after failure as well as success, with lastEvent_ already set. The
            // caller's completion is handed to the refresh and not called directly here.
            refresh(completion);
        });
}

// Only the switch is changed. The provider configuration is saved back as loaded, so a later
// enableContentFilter finds the same rules and mode.
void CorvaGateActivationCoordinator::disableContentFilter(std::function<void()> completion) {
    CG_DCHECK_ON(mainExecutor_);
    changeFilterPreferences(
        [](FilterPreferences& preferences, const CompositionInputs&) { preferences.isEnabled = false; },
        [this, completion = std::move(completion)](Outcome error) {
            if (error) {
                logger_.error("Failed to disable content filter: " + error->localizedDescription);
                lastEvent_ = "Failed to disable the content filter: " + error->localizedDescription;
            } else {
                lastEvent_ = "Disabled the CorvaGate content filter preference.";
            }
            refresh(completion);
        });
}

// Replaces the stored rules with the given list as a whole; an empty list clears them. The filter
// stays on or off as it was.
void CorvaGateActivationCoordinator::syncFlowFilterRules(RuleList rules, PreferenceChangeCompletion completion) {
    CG_DCHECK_ON(mainExecutor_);
    // Counted now, because the list is moved into the change below and the event text needs the
    // number after the save.
    const std::size_t count = rules.size();
    changeFilterPreferences(
        [rules = std::move(rules)](FilterPreferences& preferences, const CompositionInputs& inputs) {
            // This first step still carries the stored rules over. The merge after it puts the new
            // list in their place, stamped with inputs.now, and keeps the stored process graph and
            // mode because it is given neither.
            platform::FilterProviderConfiguration configuration = configuredFilterProviderConfiguration(
                inputs, std::move(preferences.providerConfiguration), std::nullopt);
            configuration.vendorConfiguration = mergedFlowFilterVendorConfiguration(
                inputs, configuration.vendorConfiguration, RuleSnapshotEnvelope{inputs.now, rules}, std::nullopt,
                std::nullopt);
            writeProviderConfiguration(preferences, std::move(configuration));
        },
        [this, count, completion = std::move(completion)](Outcome error) {
            // On failure lastEvent_ keeps its earlier text and the error goes to the completion
            // alone; unlike enabling and disabling, a sync starts no refresh.
            if (!error) {
                lastEvent_ = count == 0 ? std::string("Cleared the synced CorvaGate content-filter rules.")
                                        : "Synced " + std::to_string(count) +
                                              " rule(s) into the CorvaGate content-filter configuration.";
            }
            if (completion) completion(std::move(error));
        });
}

// Puts the given process graph into the stored configuration without changing the rules, the mode
// or whether the filter is on. The text is passed on as it is, with no check of its form here.
void CorvaGateActivationCoordinator::syncFlowFilterProcessGraphSnapshotJSON(std::string processGraphSnapshotJSON,
                                                                            PreferenceChangeCompletion completion) {
    CG_DCHECK_ON(mainExecutor_);
    changeFilterPreferences(
        [json = std::move(processGraphSnapshotJSON)](FilterPreferences& preferences, const CompositionInputs& inputs) {
            platform::FilterProviderConfiguration configuration = configuredFilterProviderConfiguration(
                inputs, std::move(preferences.providerConfiguration), std::nullopt);
            // The merge needs a rule snapshot in any case, so the stored one is decoded and handed
            // back, with its own time. Leaving this out and passing an empty list would wipe the
            // synced rules along with the graph update.
            const RuleSnapshotEnvelope ruleSnapshot = Vendor::decodedRuleSnapshot(configuration.vendorConfiguration)
                                                          .value_or(RuleSnapshotEnvelope{inputs.now, {}});
            configuration.vendorConfiguration = mergedFlowFilterVendorConfiguration(
                inputs, configuration.vendorConfiguration, ruleSnapshot, json, std::nullopt);
            writeProviderConfiguration(preferences, std::move(configuration));
        },
        [this, completion = std::move(completion)](Outcome error) {
            if (!error) {
                lastEvent_ =
                    "Synced the imported process graph snapshot into the CorvaGate content-filter configuration.";
            }
            if (completion) completion(std::move(error));
        });
}

// Does its own locking and loading instead of using changeFilterPreferences, because a filter that
// is on needs two saves: off with the new mode, then on again. The lock is held across both, so no
// other change that takes it can load the temporary "off" state and store it as lasting. The
// configuration is composed on the main executor here.
void CorvaGateActivationCoordinator::syncUnknownTrafficMode(UnknownTrafficMode mode,
                                                            PreferenceChangeCompletion completion) {
    CG_DCHECK_ON(mainExecutor_);
    filterPreferencesMutationLock_.lock([this, mode, completion = std::move(completion)] {
        loadFilterManager([this, mode, completion](FilterPreferencesLoadResult result) {
            auto* loaded = std::get_if<FilterPreferences>(&result);
            if (loaded == nullptr) {
                filterPreferencesMutationLock_.unlock();
                if (completion) completion(std::get<FilterPreferencesError>(std::move(result)));
                return;
            }
            FilterPreferences preferences = std::move(*loaded);
            // Noted before anything is altered, as it decides between one save and two.
            const bool wasEnabled = preferences.isEnabled;
            writeProviderConfiguration(
                preferences, configuredFilterProviderConfiguration(std::move(preferences.providerConfiguration), mode));
            // A filter that is off gets the new mode in a single save and stays off.
            if (!wasEnabled) {
                saveFilterManager(preferences, [this, mode, completion](Outcome error) {
                    filterPreferencesMutationLock_.unlock();
                    if (!error) lastEvent_ = "Updated the unknown traffic mode to " + std::string(rawValue(mode)) + ".";
                    if (completion) completion(std::move(error));
                });
                return;
            }
            // The copy saved first and the copy kept for the second save both carry the new mode
            // and are switched off; reenableAfterModeChange sets the switch back on.
            preferences.isEnabled = false;
            saveFilterManager(preferences, [this, preferences, mode, completion](Outcome error) {
                // If the first save fails, the change ends here with that error: no re-enabling is
                // tried and lastEvent_ keeps its earlier text.
                if (error) {
                    filterPreferencesMutationLock_.unlock();
                    if (completion) completion(std::move(error));
                    return;
                }
                logger_.notice(
                    "Temporarily disabled the CorvaGate content filter so the updated unknown traffic mode can be "
                    "applied live.");
                reenableAfterModeChange(preferences, mode, completion);
            });
        });
    });
}

// Expects the lock to be held by syncUnknownTrafficMode and releases it on either ending: through
// `updated` when one of the two saves works, or directly when both fail.
void CorvaGateActivationCoordinator::reenableAfterModeChange(FilterPreferences preferences, UnknownTrafficMode mode,
                                                             PreferenceChangeCompletion completion) {
    CG_DCHECK_ON(mainExecutor_);
    // `mended`: the failure of a first attempt that a second one made good; still worth a line, as it
    // tells of a helper or bus that failed once.
    const auto updated = [this, mode, completion](Outcome mended) {
        filterPreferencesMutationLock_.unlock();
        if (mended) {
            logger_.error(
                "Re-enabled the content filter at the second attempt after changing the unknown traffic mode; the "
                "first attempt failed: " +
                mended->localizedDescription);
        }
        lastEvent_ = "Updated the unknown traffic mode to " + std::string(rawValue(mode)) + ".";
        // No error is reported even when the first attempt failed, since the filter is on with the
        // new mode; that earlier failure appears in the log alone.
        if (completion) completion(std::nullopt);
    };
    // The configuration composed for the first save, now with filtering on again.
    preferences.isEnabled = true;
    saveFilterManager(preferences, [this, preferences, completion, updated](Outcome error) {
        if (!error) return updated(std::nullopt);
        // The filter would stay off with nobody told: try once more to turn it back on. When that
        // works the new mode is in force, and the change succeeded; otherwise show the failure and
        // the state it left.
        saveFilterManager(preferences, [this, completion, updated, error](Outcome retryError) {
            // Hands over the first attempt's error as the mended one. So success gives updated
            // without an error, failure then success gives updated with the first error, and two
            // failures go on below.
            if (!retryError) return updated(error);
            filterPreferencesMutationLock_.unlock();
            // After two failures, the log, lastEvent_ and the completion carry the first attempt's
            // error; the second one only decides which way to go.
            const std::string text =
                "Failed to re-enable the content filter after changing the unknown traffic mode: " +
                error->localizedDescription;
            logger_.error(text);
            lastEvent_ = text;
            // The lock is already released, and the caller hears of the failure once the refresh
            // calls back.
            refresh([completion, error] {
                if (completion) completion(error);
            });
        });
    });
}

// Reads without taking the mutation lock, as it changes nothing. Both saves of a mode change carry
// the new mode, so the filter being briefly off in between does not alter the mode stored.
void CorvaGateActivationCoordinator::loadUnknownTrafficMode(
    std::function<void(UnknownTrafficModeLoadResult result)> completion) {
    CG_DCHECK_ON(mainExecutor_);
    readFilterManager([this, completion = std::move(completion)](FilterPreferencesLoadResult result) {
        // This default stands when the read succeeds but no provider configuration is stored. A
        // configuration without a decodable mode also gives alerting, through
        // currentUnknownTrafficMode. A failed read gives the error instead, so callers can tell it
        // from a default.
        UnknownTrafficModeLoadResult mode = UnknownTrafficMode::alerting;
        if (const auto* preferences = std::get_if<FilterPreferences>(&result)) {
            if (preferences->providerConfiguration) {
                mode = currentUnknownTrafficMode(preferences->providerConfiguration->vendorConfiguration);
            }
        } else {
            auto& error = std::get<FilterPreferencesError>(result);
            logger_.error("Failed to load the current unknown traffic mode: " + error.localizedDescription);
            // Moved only after its text has been logged, because the move may leave the
            // description empty.
            mode = std::move(error);
        }
        if (completion) completion(std::move(mode));
    });
}

}  // namespace corvagate

#pragma once

// The content filter's preferences kept in memory, for tests on a manual executor.

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "platform/base/Executor.hpp"
#include "platform/content-filter/FilterPreferenceStore.hpp"

namespace corvagate::platform {

// A call takes effect when it completes: a load reads what is stored then, a save stores its
// preferences then (unless it fails). Normally that is at once, and the completion is posted to the
// executor; while completions are held, calls wait in order until the test releases them, in any
// order. Scripted failures are taken by the next load or save that completes. Used from the
// executor's thread only.
class FakeFilterPreferenceStore final : public FilterPreferenceStore {
public:
    explicit FakeFilterPreferenceStore(Executor& completionExecutor);
    ~FakeFilterPreferenceStore() override;

    void load(LoadCompletion completion) override;
    void save(FilterPreferences preferences, SaveCompletion completion) override;

    // What a load returns now: the last saved preferences, never-configured ones at first.
    const FilterPreferences& stored() const;
    void setStored(FilterPreferences preferences);
    // Every save that took effect, in order.
    const std::vector<FilterPreferences>& saveHistory() const;
    std::size_t loadCount() const;
    std::size_t saveAttemptCount() const;

    void failNextLoad(FilterPreferencesError error);
    void failNextSave(FilterPreferencesError error);

    void holdCompletions(bool hold);
    // Calls waiting while held, oldest first.
    std::size_t heldCount() const;
    // Completes the held call at that position (0: the oldest).
    void release(std::size_t index = 0);

private:
    struct Call {
        std::optional<FilterPreferences> saving;  // absent: a load
        LoadCompletion loadCompletion;
        SaveCompletion saveCompletion;
    };
    void complete(Call call);

    Executor& executor_;
    FilterPreferences stored_;
    std::vector<FilterPreferences> saveHistory_;
    std::size_t loadCount_ = 0;
    std::size_t saveAttemptCount_ = 0;
    std::deque<FilterPreferencesError> loadFailures_;
    std::deque<FilterPreferencesError> saveFailures_;
    bool holding_ = false;
    std::deque<Call> held_;
};

}  // namespace corvagate::platform

/*
 * Wraps each load or save in a Call and either completes it at once or queues it until release().
 * When a call completes, complete() updates the counters, uses up a scripted failure or applies
 * the save, and posts the callback with a result fixed at that moment. Nothing is locked, so the
 * store depends on being used from one thread.
 */
#include "testing/FakeFilterPreferenceStore.hpp"

#include <iterator>
#include <stdexcept>
#include <utility>

namespace corvagate::platform {

FakeFilterPreferenceStore::FakeFilterPreferenceStore(Executor& completionExecutor) : executor_(completionExecutor) {}

FakeFilterPreferenceStore::~FakeFilterPreferenceStore() = default;

void FakeFilterPreferenceStore::load(LoadCompletion completion) {
    Call call{std::nullopt, std::move(completion), {}};
    if (holding_) {
        held_.push_back(std::move(call));
    } else {
        complete(std::move(call));
    }
}

void FakeFilterPreferenceStore::save(FilterPreferences preferences, SaveCompletion completion) {
    Call call{std::move(preferences), {}, std::move(completion)};
    if (holding_) {
        held_.push_back(std::move(call));
    } else {
        complete(std::move(call));
    }
}

// Counting happens here and not in load() or save(), so a held call is missing from the counts
// until it is released.
void FakeFilterPreferenceStore::complete(Call call) {
    if (!call.saving) {
        ++loadCount_;
        FilterPreferencesLoadResult result = stored_;
        if (!loadFailures_.empty()) {
            result = std::move(loadFailures_.front());
            loadFailures_.pop_front();
        }
        executor_.async([completion = std::move(call.loadCompletion), result = std::move(result)] {
            if (completion) completion(result);
        });
        return;
    }
    ++saveAttemptCount_;
    std::optional<FilterPreferencesError> error;
    if (!saveFailures_.empty()) {
        error = std::move(saveFailures_.front());
        saveFailures_.pop_front();
    } else {
        // The copy must come before the move below, which gives the value away. A failed save
        // skips both lines but still counts as an attempt.
        stored_ = *call.saving;
        saveHistory_.push_back(std::move(*call.saving));
    }
    executor_.async([completion = std::move(call.saveCompletion), error = std::move(error)] {
        if (completion) completion(error);
    });
}

const FilterPreferences& FakeFilterPreferenceStore::stored() const { return stored_; }

void FakeFilterPreferenceStore::setStored(FilterPreferences preferences) { stored_ = std::move(preferences); }

const std::vector<FilterPreferences>& FakeFilterPreferenceStore::saveHistory() const { return saveHistory_; }

std::size_t FakeFilterPreferenceStore::loadCount() const { return loadCount_; }

std::size_t FakeFilterPreferenceStore::saveAttemptCount() const { return saveAttemptCount_; }

void FakeFilterPreferenceStore::failNextLoad(FilterPreferencesError error) {
    loadFailures_.push_back(std::move(error));
}

void FakeFilterPreferenceStore::failNextSave(FilterPreferencesError error) {
    saveFailures_.push_back(std::move(error));
}

// Turning holding off does not complete calls already held; new calls then overtake them.
void FakeFilterPreferenceStore::holdCompletions(bool hold) { holding_ = hold; }

std::size_t FakeFilterPreferenceStore::heldCount() const { return held_.size(); }

void FakeFilterPreferenceStore::release(std::size_t index) {
    if (index >= held_.size()) throw std::out_of_range("no held filter-preferences call at that position");
    Call call = std::move(held_[index]);
    // Later calls move up: with three held, release(1) completes the second, and the third is then
    // at position 1.
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(index));
    complete(std::move(call));
}

}  // namespace corvagate::platform

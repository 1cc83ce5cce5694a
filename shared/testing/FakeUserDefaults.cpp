/*
 * Keeps each value in one map under its key, as a string, bytes, a bool or a marker for an
 * unreadable value. Setters replace whatever the key held, even a value of another kind, and the
 * typed getters answer only for their own kind, without converting. Every method holds the mutex
 * while it touches the map, and getters return copies, so no reference into the map gets out.
 */
#include "testing/FakeUserDefaults.hpp"

#include <utility>

namespace corvagate::platform {

std::optional<std::string> FakeUserDefaults::string(std::string_view key) const {
    std::lock_guard guard(mutex_);
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    // A key set by setData gives nullopt here, just as an absent key does; hasValue tells the two
    // apart.
    if (const auto* text = std::get_if<std::string>(&found->second)) return *text;
    return std::nullopt;
}

std::optional<Bytes> FakeUserDefaults::data(std::string_view key) const {
    std::lock_guard guard(mutex_);
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    if (const auto* bytes = std::get_if<Bytes>(&found->second)) return *bytes;
    return std::nullopt;
}

std::optional<bool> FakeUserDefaults::boolean(std::string_view key) const {
    std::lock_guard guard(mutex_);
    const auto found = values_.find(key);
    if (found == values_.end()) return std::nullopt;
    if (const auto* value = std::get_if<bool>(&found->second)) return *value;
    return std::nullopt;
}

bool FakeUserDefaults::hasValue(std::string_view key) const {
    std::lock_guard guard(mutex_);
    return values_.find(key) != values_.end();
}

void FakeUserDefaults::setString(std::string_view key, std::string value) {
    std::lock_guard guard(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
}

void FakeUserDefaults::setData(std::string_view key, Bytes value) {
    std::lock_guard guard(mutex_);
    values_.insert_or_assign(std::string(key), std::move(value));
}

void FakeUserDefaults::setBoolean(std::string_view key, bool value) {
    std::lock_guard guard(mutex_);
    values_.insert_or_assign(std::string(key), value);
}

void FakeUserDefaults::setUnreadableValue(std::string_view key) {
    std::lock_guard guard(mutex_);
    // From here on hasValue is true for the key while all three typed getters give nullopt.
    values_.insert_or_assign(std::string(key), Unreadable{});
}

void FakeUserDefaults::removeValue(std::string_view key) {
    std::lock_guard guard(mutex_);
    if (const auto found = values_.find(key); found != values_.end()) values_.erase(found);
}

}  // namespace corvagate::platform

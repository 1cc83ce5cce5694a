/*
 * Answers entitlement lookups from a map the test fills, so nothing is read from the code on disk.
 */
#pragma once

// Entitlements a test sets per bundle location.

#include <filesystem>
#include <map>
#include <optional>

#include "platform/system/EntitlementsReader.hpp"

namespace corvagate::platform {

class FakeEntitlementsReader final : public EntitlementsReader {
public:
    // A location without entitlements set has none.
    void set(const std::filesystem::path& code, PropertyListObject::Dictionary entitlements) {
        entitlements_.insert_or_assign(code, std::move(entitlements));
    }
    void remove(const std::filesystem::path& code) { entitlements_.erase(code); }

    std::optional<PropertyListObject::Dictionary> entitlements(const std::filesystem::path& code) const override {
        // Paths are compared element by element without normalizing, so the test must spell the
        // location as the caller does: `/a/b/` does not find `/a/b`.
        const auto found = entitlements_.find(code);
        if (found == entitlements_.end()) return std::nullopt;
        return found->second;
    }

private:
    std::map<std::filesystem::path, PropertyListObject::Dictionary> entitlements_;
};

}  // namespace corvagate::platform

#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/PropertyListObject.hpp"

namespace corvagate {

// The entitlements of one bundle: entitlement names to their values (flags, texts, lists).
class EntitlementSnapshot {
public:
    using Dictionary = platform::PropertyListObject::Dictionary;

    EntitlementSnapshot() = default;
    explicit EntitlementSnapshot(Dictionary values) : values_(std::move(values)) {}

    const Dictionary& values() const noexcept { return values_; }

    // The value as a list of texts: a list gives its texts, in order, whatever else it holds; an
    // absent key or a value of any other kind (a single text included) gives an empty list.
    std::vector<std::string> strings(std::string_view key) const;
    // Only the flag true grants: a missing key, false, or a value of another kind (the text "true"
    // included) does not.
    bool grants(std::string_view key) const;

    friend bool operator==(const EntitlementSnapshot&, const EntitlementSnapshot&) = default;

private:
    Dictionary values_;
};

}  // namespace corvagate

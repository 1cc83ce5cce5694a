#pragma once

// User defaults kept in memory.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/base/UserDefaults.hpp"

namespace corvagate::platform {

// In memory only; thread-safe.
class FakeUserDefaults final : public UserDefaults {
public:
    std::optional<std::string> string(std::string_view key) const override;
    std::optional<Bytes> data(std::string_view key) const override;
    std::optional<bool> boolean(std::string_view key) const override;
    bool hasValue(std::string_view key) const override;
    void setString(std::string_view key, std::string value) override;
    void setData(std::string_view key, Bytes value) override;
    void setBoolean(std::string_view key, bool value) override;
    void removeValue(std::string_view key) override;
    // A value of a kind no accessor reads (a number in the file's JSON), as a hand-edited store holds.
    void setUnreadableValue(std::string_view key);

private:
    mutable std::mutex mutex_;
    struct Unreadable {};
    std::map<std::string, std::variant<std::string, Bytes, bool, Unreadable>, std::less<>> values_;
};

}  // namespace corvagate::platform

#pragma once

// A property-list value, as the content filter's vendor configuration holds them: text, an
// integer, a real number or a boolean, each its own kind. A boolean is not a number here (true is
// not 1): a reader that wants a number never sees a boolean as one, so a stored switch can never
// pass for a port.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace corvagate::platform {

struct PropertyListValue {
    std::variant<std::string, std::int64_t, double, bool> value;

    PropertyListValue(std::string text) : value(std::move(text)) {}
    PropertyListValue(const char* text) : value(std::string(text)) {}
    PropertyListValue(std::int64_t integer) : value(integer) {}
    PropertyListValue(int integer) : value(std::int64_t{integer}) {}
    PropertyListValue(double real) : value(real) {}
    PropertyListValue(bool boolean) : value(boolean) {}

    const std::string* text() const { return std::get_if<std::string>(&value); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value); }
    const double* real() const { return std::get_if<double>(&value); }
    const bool* boolean() const { return std::get_if<bool>(&value); }

    // Same kind and same value; texts compare byte-wise (keys and values are stored as given).
    friend bool operator==(const PropertyListValue&, const PropertyListValue&) = default;
};

// The vendor configuration dictionary: text keys, matched exactly, and found by a key's view (every
// flow reads several).
using VendorConfiguration = std::map<std::string, PropertyListValue, std::less<>>;

}  // namespace corvagate::platform

template <>
struct std::hash<corvagate::platform::PropertyListValue> {
    std::size_t operator()(const corvagate::platform::PropertyListValue& value) const {
        return std::hash<std::variant<std::string, std::int64_t, double, bool>>{}(value.value);
    }
};

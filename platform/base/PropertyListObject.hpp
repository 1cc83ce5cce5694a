#pragma once

// A property-list object of any kind, nested as the property list nests it: what a bundle's
// Info.plist holds under a key, and what an entitlement holds. Each kind is its own: a boolean is
// not a number, an integer is not a real, and a text of digits is neither.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "foundation/Base64.hpp"
#include "foundation/Dates.hpp"

namespace corvagate::platform {

struct PropertyListObject {
    using Array = std::vector<PropertyListObject>;
    // Keys are matched exactly, byte for byte.
    using Dictionary = std::map<std::string, PropertyListObject>;

    std::variant<std::string, std::int64_t, double, bool, Timestamp, Bytes, Array, Dictionary> value;

    PropertyListObject(std::string text) : value(std::move(text)) {}
    PropertyListObject(const char* text) : value(std::string(text)) {}
    PropertyListObject(std::int64_t integer) : value(integer) {}
    PropertyListObject(int integer) : value(std::int64_t{integer}) {}
    PropertyListObject(double real) : value(real) {}
    PropertyListObject(bool boolean) : value(boolean) {}
    PropertyListObject(Timestamp date) : value(date) {}
    PropertyListObject(Bytes data) : value(std::move(data)) {}
    PropertyListObject(Array array) : value(std::move(array)) {}
    PropertyListObject(Dictionary dictionary) : value(std::move(dictionary)) {}

    const std::string* text() const { return std::get_if<std::string>(&value); }
    const std::int64_t* integer() const { return std::get_if<std::int64_t>(&value); }
    const double* real() const { return std::get_if<double>(&value); }
    const bool* boolean() const { return std::get_if<bool>(&value); }
    const Timestamp* date() const { return std::get_if<Timestamp>(&value); }
    const Bytes* data() const { return std::get_if<Bytes>(&value); }
    const Array* array() const { return std::get_if<Array>(&value); }
    const Dictionary* dictionary() const { return std::get_if<Dictionary>(&value); }

    // Same kind and same value, element by element.
    friend bool operator==(const PropertyListObject&, const PropertyListObject&) = default;
};

}  // namespace corvagate::platform

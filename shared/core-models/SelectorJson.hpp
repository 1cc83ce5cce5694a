#pragma once

// The JSON form of an enumeration whose every case carries one payload:
//   {"<case>": {"_0": <payload>}}
// Keys that name no case are ignored; anything but exactly one case key is refused.

#include <span>
#include <string_view>
#include <utility>

#include "foundation/Json.hpp"

namespace corvagate {

inline constexpr std::string_view selectorKeyCountMessage = "Invalid number of keys found, expected one.";

// Finds the one case key among `caseNames` and returns its position together with the payload
// under "_0". Throws JsonReadError (typeMismatch with selectorKeyCountMessage) unless exactly one
// case key is present; a missing or null "_0" fails like any required member.
std::pair<std::size_t, JsonIn> readSelector(const JsonIn& in, std::span<const std::string_view> caseNames);

Json writeSelector(std::string_view caseName, Json payload);

}  // namespace corvagate

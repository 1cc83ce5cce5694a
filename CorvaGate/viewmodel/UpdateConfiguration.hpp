#pragma once

// Whether a bundle's Info.plist configures software updates: the feed address and the public key
// that signs the feed (platform::SoftwareUpdater names both keys).

#include <optional>
#include <string_view>

#include "platform/base/PropertyListObject.hpp"

namespace corvagate {

// True when both keys hold texts that, trimmed of white space and line breaks, are not empty,
// hold no unexpanded build setting ("$("), and are a standard base64 key of exactly 32 bytes and
// an absolute http or https URL (RFC 3986, any case of the scheme). An unreadable Info.plist
// (nothing) gives false.
bool hasValidUpdateConfiguration(const std::optional<platform::PropertyListObject::Dictionary>& infoDictionary);

// Whether the text is a URI reference in the syntax of RFC 3986; its scheme, lower-cased, when it
// has one.
bool parsesAsURL(std::string_view text, std::optional<std::string>& lowercasedScheme);

}  // namespace corvagate

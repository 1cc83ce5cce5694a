#pragma once

// The vendor configuration's values are the platform's property-list values; the filter's
// platform layer hands the dictionary over in this form.

#include "platform/base/PropertyListValue.hpp"

namespace corvagate {

using platform::PropertyListValue;
using platform::VendorConfiguration;

}  // namespace corvagate

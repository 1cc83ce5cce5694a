#pragma once

#include <variant>

#include "core-models/UnknownTrafficMode.hpp"
#include "platform/content-filter/FilterPreferenceStore.hpp"

namespace corvagate {

// The mode stored in the content filter's configuration (alerting when none is stored), or why the
// preferences could not be read: a failed read is never passed off as a mode.
using UnknownTrafficModeLoadResult = std::variant<UnknownTrafficMode, platform::FilterPreferencesError>;

}  // namespace corvagate

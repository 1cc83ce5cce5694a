#pragma once

// The three notifications through which the main application's shell and its view model meet.

#include <string_view>

namespace corvagate {

// The view model to the shell; the new automatic-check setting, a boolean.
inline constexpr std::string_view corvaGateAutoCheckUpdatesChanged = "CorvaGateAutoCheckUpdatesChanged";
// The view model to the shell; nothing.
inline constexpr std::string_view corvaGateCheckForUpdatesRequested = "CorvaGateCheckForUpdatesRequested";
// The shell to the view model; a status text.
inline constexpr std::string_view corvaGateCheckForUpdatesStarted = "CorvaGateCheckForUpdatesStarted";

}  // namespace corvagate

#pragma once

// The names under which the root preferences helper serves the content filter's configuration on
// the system bus, shared by the helper and its client.
//
//   Load() -> s     the configuration document (FilterConfigurationFile.hpp); the never-configured
//                   one when there is no file
//   Save(s)         replaces the configuration with the document, whole
//
// Errors carry a sentence for the user as their message.

#include <string_view>

namespace corvagate::platform::FilterPreferencesBus {

inline constexpr std::string_view serviceName = "com.tovrel.CorvaGate.FilterPreferences";
inline constexpr std::string_view objectPath = "/com/tovrel/CorvaGate/FilterPreferences";
inline constexpr std::string_view interfaceName = "com.tovrel.CorvaGate.FilterPreferences1";

inline constexpr std::string_view notAuthorizedError = "com.tovrel.CorvaGate.FilterPreferences1.Error.NotAuthorized";
inline constexpr std::string_view invalidDocumentError =
    "com.tovrel.CorvaGate.FilterPreferences1.Error.InvalidDocument";
inline constexpr std::string_view writeFailedError = "com.tovrel.CorvaGate.FilterPreferences1.Error.WriteFailed";
inline constexpr std::string_view readFailedError = "com.tovrel.CorvaGate.FilterPreferences1.Error.ReadFailed";
// polkit did not answer the helper's check of the caller in time: no refusal, ask again.
inline constexpr std::string_view authorizationTimedOutError =
    "com.tovrel.CorvaGate.FilterPreferences1.Error.AuthorizationTimedOut";

// How long the main application's client waits for the answer to a Load and to a Save
// (FilterPreferencesClient.hpp says why), and so how long the helper's check of the caller may take.
inline constexpr int loadWaitMilliseconds = 60 * 1000;
inline constexpr int saveWaitMilliseconds = 10 * 60 * 1000;

// polkit actions.
inline constexpr std::string_view loadAction = "com.tovrel.CorvaGate.filter-preferences.load";
inline constexpr std::string_view saveAction = "com.tovrel.CorvaGate.filter-preferences.save";

}  // namespace corvagate::platform::FilterPreferencesBus

#pragma once

// corvagate-extctl: what systemd knows of CorvaGate's extension units, in the listing form the main
// application's build check reads, one line per installed unit:
//
//   com.tovrel.CorvaGate.FlowFilterExtension (1.0/42)\tcom.tovrel.CorvaGate.FlowFilterExtension.service\t[activated
//   enabled]
//
// The state is "activated enabled" exactly when the extension is enabled (its unit enabled and
// active), "activated uninstalling" when its unit file was disabled while it still runs, else
// "installed not running" (an enabled unit that was stopped or crashed among them). The version
// pair is left out when the unit carries none.

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <QDBusConnection>

#include "platform/system/SystemExtensionService.hpp"

namespace corvagate {

std::string extensionListingLine(const platform::SystemExtensionProperties& properties);

// Runs the command line (without the program's name) against systemd on `bus`: "list" prints the
// listing and gives 0; a bus that cannot be reached or a failed question gives 1 with the reason on
// `error`; any other command line gives 2 with the usage. Needs a QCoreApplication on this thread.
int runExtensionControl(const std::vector<std::string>& arguments, const QDBusConnection& bus, std::ostream& output,
                        std::ostream& error);

}  // namespace corvagate

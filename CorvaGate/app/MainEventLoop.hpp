#pragma once

// The main application's event loop and its end. SIGTERM, SIGINT and SIGHUP only end the loop:
// until it has returned, the windows may still paint from the view model. The windows are then
// taken down first, and the application shell with its view model after them.

#include <memory>

namespace corvagate {

class CorvaGateApp;
class CorvaGateScenes;

// Runs the event loop of the QApplication that exists; the exit status, 0 after a signal.
int runMainEventLoop(std::unique_ptr<CorvaGateScenes> scenes, std::unique_ptr<CorvaGateApp> app);

}  // namespace corvagate

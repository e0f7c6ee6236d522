// The launcher's window face: what the program's main calls to run the controller in the Qt
// WebEngine window instead of the terminal.
//
//   if (!headless && app::qt::WindowFaceAvailable())
//     return app::qt::RunWindowFace(argc, argv, make_controller, start_page, width, height);
//
// Threads: call from the main thread, once per process (the web engine cannot be started twice).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/browser_host.h"

namespace app::qt {

// True when a display is there to open a window on (a Wayland display, or an X display whose
// local socket exists; remote X displays are taken on trust).
bool WindowFaceAvailable();

// Everything the web engine needs before the QApplication object exists, idempotent:
//  - registers the "action" URL scheme (path syntax, no flags) so that script-triggered
//    "action://" navigations reach the navigation question instead of vanishing;
//  - shares OpenGL contexts between windows (the engine requires it);
//  - running as root only, sets QTWEBENGINE_DISABLE_SANDBOX=1 (the engine's sandbox cannot run as
//    root) and says so in the launcher log and on stderr. The launcher itself never needs root.
// Answers true when it switched the sandbox off.
bool PrepareWebEngineProcess();

using ControllerFactory = std::function<std::unique_ptr<app::BrowserEvents>(app::BrowserHost&)>;

// Runs the window face to its end and answers the exit code the controller passed to PostQuit:
// prepares the engine, creates the QApplication with the launcher's icon, installs the Qt message
// boxes (platform::SetMessageBoxHost), creates the window centred at width x height, builds the
// controller with `make_controller` (it may already call the host, including PostQuit, which
// takes effect once the loop runs), shows the window, opens `start_url` (unless it is empty) and
// runs the event loop. Afterwards the controller is destroyed while the window still exists but
// reports nothing more, then the window; the message box host is put back to the log host.
// A factory that answers null ends the face at once, without showing the window, with the exit
// code it passed to PostQuit (1 when it passed none): a second launcher ends this way.
int RunWindowFace(int argc, char** argv, const ControllerFactory& make_controller,
                  const std::string& start_url, int width, int height);

}  // namespace app::qt

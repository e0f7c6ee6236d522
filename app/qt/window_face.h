// The launcher's window face: what the program's main calls to run the controller in the Qt
// WebEngine window instead of the terminal.
//
// The program does not link Qt: it loads the window module (virelda-launcher-window.so, built from
// this folder) when it opens a window, and finds RunWindowFace through the module's
// WindowModuleEntry. Tests and benchmarks link the same code statically (virelda_qt) and call
// RunWindowFace directly.
//
// Threads: call from the main thread, once per process (the web engine cannot be started twice).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/browser_host.h"
#include "platform/message_box.h"

namespace app::qt {

// Everything the web engine needs before the QApplication object exists, idempotent:
//  - registers the "action" URL scheme (path syntax, no flags) so that script-triggered
//    "action://" navigations reach the navigation question instead of vanishing;
//  - shares OpenGL contexts between windows (the engine requires it);
//  - running as root only, sets QTWEBENGINE_DISABLE_SANDBOX=1 (the engine's sandbox cannot run as
//    root) and says so in the launcher log and on stderr. The launcher itself never needs root.
// Answers true when it switched the sandbox off.
bool PrepareWebEngineProcess();

// Builds the controller over the window and the window's message boxes (both outlive it).
using ControllerFactory = std::function<std::unique_ptr<app::BrowserEvents>(
    app::BrowserHost&, platform::MessageBoxHost&)>;

// Runs the window face to its end and answers the exit code the controller passed to PostQuit:
// prepares the engine, creates the QApplication with the launcher's icon, creates the window
// centred at width x height and its Qt message boxes (QtMessageBoxHost), builds the controller
// with `make_controller` over both (it may already call the host, including PostQuit, which
// takes effect once the loop runs), shows the window, opens `start_url` (unless it is empty) and
// runs the event loop. Afterwards the controller is destroyed while the window and its boxes
// still exist but report nothing more, then the boxes and the window.
// A factory that answers null ends the face at once, without showing the window, with the exit
// code it passed to PostQuit (1 when it passed none): a second launcher ends this way.
int RunWindowFace(int argc, char** argv, const ControllerFactory& make_controller,
                  const std::string& start_url, int width, int height);

// What the window module exports under the C name in kWindowModuleEntryName. The module's code
// uses the core through the program's own symbols and types (BrowserHost, the message boxes, the
// log): `interfaceDigest` is a digest of the core headers it was compiled against, and a program
// whose digest differs must not call `run`.
struct WindowModuleEntry {
  const char* interfaceDigest;
  int (*run)(int argc, char** argv, const ControllerFactory& make_controller,
             const std::string& start_url, int width, int height);
};
inline constexpr char kWindowModuleEntryName[] = "virelda_window_module";

}  // namespace app::qt

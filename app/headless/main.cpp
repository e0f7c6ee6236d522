// virelda-launcher: the launcher program. The face is chosen in ChooseFace; this build has the
// terminal face only.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/headless/headless_host.h"
#include "app/headless/launcher_options.h"
#include "app/launcher_controller.h"
#include "platform/message_box.h"

namespace {

// Passed to ChooseFace; while it is false, every run without --headless prints the terminal-face
// notice.
constexpr bool kWindowFaceBuilt = false;

// It only calls RequestClose, which the host declares safe to call from a signal handler; the loop
// then runs the controller's exit path.
void OnInterrupt(int) { app::headless::HeadlessHost::RequestClose(); }

int RunTerminalFace(const app::headless::LauncherOptions& options) {
  app::headless::HeadlessOptions hostOptions;
  hostOptions.answer = options.answer;
  hostOptions.actions = options.actions;
  // The status line is redrawn in place only when standard error is a terminal; otherwise progress
  // is printed one line per change.
  hostOptions.terminal = isatty(STDERR_FILENO) != 0;
  app::headless::HeadlessHost host(hostOptions);
  // Message boxes shown from any thread now reach this host; the hook is cleared before `host`
  // goes out of scope.
  platform::SetMessageBoxHost(&host);
  // The zero-initialised sigaction has no flags and an empty mask, and one handler serves both
  // Ctrl-C and SIGTERM.
  struct sigaction action = {};
  action.sa_handler = OnInterrupt;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);

  app::ControllerSetup setup;
  setup.host = &host;
  app::CPellionDlg controller(setup);
  int status = 0;
  // The host is handed the controller twice, as its BrowserEvents and as its RunStatus. When
  // OnInitDialog fails, the loop never starts and the exit status is 0.
  if (controller.OnInitDialog()) status = host.Run(controller, controller);
  platform::SetMessageBoxHost(nullptr);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  app::headless::LauncherOptions options;
  std::string error;
  if (!app::headless::ParseLauncherOptions(args, options, error)) {
    // A usage error prints the message and then the full usage text to standard error, and exits
    // with 64.
    std::fprintf(stderr, "virelda-launcher: %s\n\n%s", error.c_str(), app::headless::LauncherUsage());
    return app::headless::kUsageExitCode;
  }
  if (options.help) {
    std::fputs(app::headless::LauncherUsage(), stdout);
    return 0;
  }
  std::string notice;
  // The returned face is ignored: this build has only the terminal face, and the call is kept for
  // the notice it may set.
  app::headless::ChooseFace(options, kWindowFaceBuilt, notice);
  if (!notice.empty()) std::fprintf(stderr, "%s\n", notice.c_str());
  // Without a window face in this build, both choices run the terminal face.
  return RunTerminalFace(options);
}

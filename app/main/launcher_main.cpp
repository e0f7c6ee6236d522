// virelda-launcher: the launcher program, the main of both faces. The face is chosen in ChooseFace:
// the Qt WebEngine window when the build has it (VIRELDA_WINDOW_FACE, set by CMake when Qt 6
// WebEngine is found), a display is there and the window module loads; the terminal face with
// --headless or otherwise. The program links no Qt: the window module is loaded only on the way to
// a window, in this process, so the single-instance lock, the configuration block behind this
// executable and its self-replacement are the same for both faces.

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/headless/headless_host.h"
#include "app/headless/launcher_options.h"
#include "app/launcher_controller.h"
#include "app/launcher_globals.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/process_info.h"

#if VIRELDA_WINDOW_FACE
#include "app/main/window_module_loader.h"
#endif

namespace {

#if VIRELDA_WINDOW_FACE
constexpr bool kWindowFaceBuilt = true;
#else
constexpr bool kWindowFaceBuilt = false;
#endif

void OnInterrupt() { app::headless::HeadlessHost::RequestClose(); }

int RunTerminalFace(platform::Env& env, const app::headless::LauncherOptions& options,
                    const std::string& commandLine) {
  app::headless::HeadlessOptions hostOptions;
  hostOptions.answer = options.answer;
  hostOptions.actions = options.actions;
  hostOptions.terminal = platform::ErrorStreamIsTerminal();
  hostOptions.clearWithEscapes = platform::TerminalClearsWithEscapes();
  app::headless::HeadlessHost host(hostOptions);
  platform::OnInterruptRequest(OnInterrupt);

  app::ControllerSetup setup;
  setup.host = &host;
  setup.commandLine = commandLine;
  app::LauncherController controller(env, host, setup);
  return controller.OnInitDialog() ? host.Run(controller, controller)
                                   : controller.StartFailureCode();
}

#if VIRELDA_WINDOW_FACE
// The controller is built inside the window face, on its UI thread, with the window as its host.
// Window creation (the single-instance lock, the size, the start page) runs before the window is
// shown; a second launcher ends there, before any page is fetched and without showing a window.
int RunWindowFace(platform::Env& env, const app::qt::WindowModuleEntry& window, int argc,
                  char** argv, const std::string& commandLine) {
  const app::qt::ControllerFactory makeController =
      [&env, &commandLine](app::BrowserHost& host,
                           platform::MessageBoxHost& boxes) -> std::unique_ptr<app::BrowserEvents> {
    app::ControllerSetup setup;
    setup.host = &host;
    setup.commandLine = commandLine;
    auto controller = std::make_unique<app::LauncherController>(env, boxes, setup);
    if (!controller->OnInitDialog()) return nullptr;
    return controller;
  };
  // OnInitDialog sizes the window and opens the controller's start page itself.
  return window.run(argc, argv, makeController, std::string(), app::LauncherWidth,
                    app::LauncherHeight);
}
#endif

}  // namespace

int main(int argc, char** argv) {
  // The one system and the command line, read once here; everything below is handed them.
  platform::Env& env = platform::Env::Default();
  platform::ShowUtf8Text();
  const std::string commandLine = platform::ProcessCommandLine();
  const std::vector<std::string> args(argv + 1, argv + argc);
  app::headless::LauncherOptions options;
  std::string error;
  if (!app::headless::ParseLauncherOptions(args, options, error)) {
    std::fprintf(stderr, "virelda-launcher: %s\n\n%s", error.c_str(),
                 app::headless::LauncherUsage());
    return app::headless::kUsageExitCode;
  }
  if (options.help) {
    std::fputs(app::headless::LauncherUsage(), stdout);
    return 0;
  }
  std::string notice;
  const app::headless::Face face = app::headless::ChooseFace(options, kWindowFaceBuilt, notice);
  if (!notice.empty()) std::fprintf(stderr, "%s\n", notice.c_str());
#if VIRELDA_WINDOW_FACE
  if (face == app::headless::Face::Window) {
    if (!app::launcher::DisplayAvailable()) {
      std::fprintf(stderr,
                   "virelda-launcher: no display to open a window on; running in the terminal "
                   "(--headless).\n");
    } else {
      std::string why;
      const app::qt::WindowModuleEntry* window =
          app::launcher::LoadWindowModule(platform::ModulePath(), VIRELDA_WINDOW_INTERFACE, why);
      if (window) return RunWindowFace(env, *window, argc, argv, commandLine);
      std::fprintf(stderr,
                   "virelda-launcher: no window: %s; running in the terminal (--headless).\n",
                   why.c_str());
    }
  }
#else
  (void)face;
#endif
  return RunTerminalFace(env, options, commandLine);
}

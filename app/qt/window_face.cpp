/*
 * Starts the Qt WebEngine window for the launcher. A once-only preparation runs before the
 * QApplication exists. The run then wires the controller to the window and spins the event loop.
 * Teardown happens in an order that keeps the window from calling a destroyed controller.
 */
#include "app/qt/window_face.h"

#include <QApplication>
#include <QIcon>
#include <QWebEngineUrlScheme>

#include <cstdio>
#include <cstdlib>

#include "app/qt/launcher_window.h"
#include "app/qt/message_box_host.h"
#include "config/launcher_log.h"
#include "platform/process.h"
#include "platform/process_info.h"

namespace app::qt {

bool PrepareWebEngineProcess() {
  // The lambda runs on the first call only; later calls return its stored answer without
  // registering the scheme or touching the environment again.
  static const bool sandbox_off = [] {
    QWebEngineUrlScheme action("action");
    action.setSyntax(QWebEngineUrlScheme::Syntax::Path);
    action.setFlags({});
    QWebEngineUrlScheme::registerScheme(action);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);

    // The scheme and the context sharing are set up for every user; only the sandbox step depends
    // on running with the highest rights.
    if (!platform::RunsWithHighestRights()) return false;
    int ignored = 0;
    platform::SetEnvironmentVariable("QTWEBENGINE_DISABLE_SANDBOX", "1", ignored);
    static const char kLine[] =
        "window: running as root: the web engine's sandbox is switched off "
        "(QTWEBENGINE_DISABLE_SANDBOX=1)";
    config::LauncherLogger::Instance().LogLine(3, "%s", std::string(kLine));
    std::fprintf(stderr, "%s\n", kLine);
    return true;
  }();
  return sandbox_off;
}

int RunWindowFace(int argc, char** argv, const ControllerFactory& make_controller,
                  const std::string& start_url, int width, int height) {
  PrepareWebEngineProcess();
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Virelda Launcher"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/virelda/virelda_icon.png")));

  LauncherWindow window;
  window.ResizeAndCentre(width, height);
  QtMessageBoxHost boxes(&window);

  std::unique_ptr<app::BrowserEvents> controller =
      make_controller ? make_controller(window, boxes) : nullptr;
  int exit_code = 1;
  if (controller) {
    window.SetEvents(controller.get());
    window.show();
    if (!start_url.empty()) window.Navigate(start_url);
    exit_code = application.exec();
    // Detaching the events and stopping the status timer before the reset keeps any late signal
    // from reaching the controller while it is destroyed.
    window.SetEvents(nullptr);
    window.StopStatusTimer();
    controller.reset();
  } else {
    exit_code = window.RequestedExitCode().value_or(1);
  }
  return exit_code;
}

}  // namespace app::qt

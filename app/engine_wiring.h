// The launcher's engine: the one update scanner, the one download handler, and the start-up
// steps that connect them (game folder, launcher file name, installed versions).
// UI thread only.
#pragma once

#include <functional>
#include <string>

#include "patch/run_reporter.h"
#include "platform/message_box.h"
#include "platform/status.h"

namespace patch {
class UpdateScanner;
}  // namespace patch
namespace apply {
class UpdateApplier;
}
namespace config {
class LoggingHandler;
}
namespace platform {
class Env;
}

namespace app {

// The process-wide scanner and download handler, made over `env` on the first call (the launcher
// has one Env; later calls answer the same objects). Never destroyed: a run may outlive main.
patch::UpdateScanner& LauncherScanner(platform::Env& env);
apply::UpdateApplier& LauncherDownloadHandler(platform::Env& env);
// Shows a run's failures in the launcher's system-error box in `boxes` (config::ReportSystemError,
// or ReportStatus for the archive's own errors). Called on the run's worker thread; the host must
// outlive every run the reporter is wired to.
class BoxRunReporter : public patch::RunReporter {
 public:
  explicit BoxRunReporter(platform::MessageBoxHost& boxes) : boxes_(boxes) {}
  void ShowFailure(const platform::Status& status) override;
  void ShowStorageError(const platform::Status& failure) override;

 private:
  platform::MessageBoxHost& boxes_;
};

// The file name of the launcher's own executable from a command line: the program (first
// argument, quotes honoured), backslashes read as "/", without its folder.
std::string LauncherFileNameFrom(const std::string& commandLine);

// Sets the game folder from the machine settings ("./" without one), or to "./".
void SetUpGamePath(bool readMachineSettings);

// Resets the scanner, wires its handlers and `reporter`, lets the handler tell the player in
// `boxes` (TellPlayerIn), and tells scanner and handler the launcher's file name; deletes (through
// `env`) the ".old" copy a self-update left in the working directory. Reporter and host must
// outlive every run of the scanner and the handler.
void WireEngine(platform::Env& env, patch::UpdateScanner& scanner, apply::UpdateApplier& handler,
                config::LoggingHandler& log, patch::RunReporter& reporter,
                platform::MessageBoxHost& boxes, const std::string& launcherFileName);

// Shows what the applier tells the player in `boxes`: its sentence in the error box, or else the
// system error with its path (config::ReportSystemError). Any thread.
void TellPlayer(platform::MessageBoxHost& boxes, const platform::Status& failure,
                const std::string& sentence);
// TellPlayer bound to `boxes`, in the form of the applier's `tell`.
std::function<void(const platform::Status&, const std::string&)> TellPlayerIn(
    platform::MessageBoxHost& boxes);

// Reads "data.00A", "data.00B", "data.00C" through `env` into the installed versions (missing:
// 0); a stamp that cannot be read is shown to the player in `boxes`.
void ReadInstalledVersions(platform::Env& env, platform::MessageBoxHost& boxes);

}  // namespace app

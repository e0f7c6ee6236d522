// The launcher's engine: the one update scanner, the one download handler, and the start-up
// steps that connect them (game folder, launcher file name, installed versions).
// UI thread only.
#pragma once

#include <string>

#include "platform/status.h"

namespace patch {
class RunReporter;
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
// Shows a run's failures in the launcher's system-error box (ReportSystemError, or
// ReportStatus for the archive's own errors).
patch::RunReporter& LauncherRunReporter();

// The file name of the launcher's own executable from a command line: the program (first
// argument, quotes honoured), backslashes read as "/", without its folder.
std::string LauncherFileNameFrom(const std::string& commandLine);

// Sets the game folder from the machine settings ("./" without one), or to "./".
void SetUpGamePath(bool readMachineSettings);

// Resets the scanner, wires its handlers and LauncherRunReporter(), and tells scanner and handler
// the launcher's file name; deletes (through `env`) the ".old" copy a self-update left in the
// working directory.
void WireEngine(platform::Env& env, patch::UpdateScanner& scanner, apply::UpdateApplier& handler,
                config::LoggingHandler& log, const std::string& launcherFileName);

// Shows what the applier tells the player: its sentence in the error box, or else the system
// error with its path (config::ReportSystemError).
void TellPlayer(const platform::Status& failure, const std::string& sentence);

// Reads "data.00A", "data.00B", "data.00C" through `env` into the installed versions (missing:
// 0); a stamp that cannot be read is shown to the player.
void ReadInstalledVersions(platform::Env& env);

}  // namespace app

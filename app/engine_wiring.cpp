/*
 * Builds the update engine once per process and connects it at start-up. LauncherScanner and
 * LauncherDownloadHandler create heap objects held in function-local statics. WireEngine gives the
 * scanner its handler, log and reporter, and gives the handler the scanner as its log and a `tell`
 * callback that ends in message boxes. TellPlayer chooses between the applier's own sentence and a
 * system-error report, and ReadInstalledVersions uses it for each version stamp.
 */
#include "app/engine_wiring.h"

#include "apply/update_applier.h"
#include "apply/game_path.h"
#include "apply/version_stamps.h"
#include "config/report.h"
#include "patch/update_scanner.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "platform/process.h"

namespace app {

using apply::ReadVersionStamp;
using apply::UpdateApplier;
using patch::UpdateScanner;

// The static is initialised once, and safely across threads, on the first call; the `env` passed
// on later calls is not used.
UpdateScanner& LauncherScanner(platform::Env& env) {
  // Workers may outlive main's objects.
  static patch::SystemNetwork* network = new patch::SystemNetwork(env);
  // The network is built first because the scanner is constructed over it; neither object is ever
  // deleted.
  static UpdateScanner* scanner = new UpdateScanner(env, *network);
  return *scanner;
}

void BoxRunReporter::ShowFailure(const platform::Status& status) {
  platform::ShowMessageBox(boxes_, config::ReportSystemError(status.error(), status.context()));
}

void BoxRunReporter::ShowStorageError(const platform::Status& failure) {
  // ReportStatus answers an optional box; when it answers none, nothing is shown.
  if (auto box = config::ReportStatus(failure)) platform::ShowMessageBox(boxes_, *box);
}

UpdateApplier& LauncherDownloadHandler(platform::Env& env) {
  static UpdateApplier* handler = new UpdateApplier(env);
  return *handler;
}

// Example: `"C:\Games\launcher.exe" -x` gives args[0] `C:\Games\launcher.exe`, which becomes
// `C:/Games/launcher.exe` and then "launcher.exe". An empty command line gives an empty name, and
// a name with no slash is returned whole.
std::string LauncherFileNameFrom(const std::string& commandLine) {
  const std::vector<std::string> args = platform::SplitCommandLine(commandLine);
  if (args.empty()) return {};
  std::string program = args[0];
  for (char& c : program) {
    if (c == '\\') c = '/';
  }
  const size_t slash = program.rfind('/');
  return slash == std::string::npos ? program : program.substr(slash + 1);
}

void SetUpGamePath(bool readMachineSettings) {
  apply::SetGamePath(readMachineSettings ? apply::LoadGamePath() : std::string("./"));
}

void WireEngine(platform::Env& env, UpdateScanner& scanner, UpdateApplier& handler,
                config::LoggingHandler& log, patch::RunReporter& reporter,
                platform::MessageBoxHost& boxes, const std::string& launcherFileName) {
  scanner.Reset();
  scanner.SetDownloadHandler(&handler);
  scanner.SetLoggingHandler(&log);
  scanner.context().reporter = &reporter;
  handler.launcherFileName = launcherFileName;
  scanner.SetLauncherFileName(launcherFileName);
  handler.log = &scanner;
  handler.tell = TellPlayerIn(boxes);
  // An empty name would give the bare name ".old", so nothing is removed then; a failed removal,
  // such as a missing file, is ignored.
  if (!launcherFileName.empty()) env.Remove(launcherFileName + ".old").IgnoreError();
}

void TellPlayer(platform::MessageBoxHost& boxes, const platform::Status& failure,
                const std::string& sentence) {
  // A non-empty sentence wins over the failure. A failure with an empty subject passes nullptr, so
  // no path is shown. An ok status with no sentence shows nothing.
  if (!sentence.empty()) {
    platform::ShowMessageBox(boxes, sentence, config::kMessageCaption, platform::BoxButtons::Ok,
                             platform::BoxIcon::Error);
  } else if (!failure.ok()) {
    platform::ShowMessageBox(
        boxes,
        config::ReportSystemError(failure.error(),
                                  failure.subject().empty() ? nullptr : failure.subject().c_str()));
  }
}

std::function<void(const platform::Status&, const std::string&)> TellPlayerIn(
    platform::MessageBoxHost& boxes) {
  // `boxes` is captured by reference, so the host must outlive every call of the returned
  // function.
  return [&boxes](const platform::Status& failure, const std::string& sentence) {
    TellPlayer(boxes, failure, sentence);
  };
}

void ReadInstalledVersions(platform::Env& env, platform::MessageBoxHost& boxes) {
  for (auto [path, version] : {std::pair{apply::kMainVersionStamp, &patch::InstalledMainVersion},
                               {apply::kLauncherVersionStamp, &patch::InstalledLauncherVersion},
                               {apply::kLocalVersionStamp, &patch::InstalledLocalVersion}}) {
    // The status is declared inside the loop, so one stamp's failure is not shown again for the
    // next stamp.
    platform::Status failure;
    *version = ReadVersionStamp(env, path, &failure);
    TellPlayer(boxes, failure, {});
  }
}

}  // namespace app

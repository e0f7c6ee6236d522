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

UpdateScanner& LauncherScanner(platform::Env& env) {
  // Workers may outlive main's objects.
  static patch::SystemNetwork* network = new patch::SystemNetwork(env);
  static UpdateScanner* scanner = new UpdateScanner(env, *network);
  return *scanner;
}

namespace {

class BoxRunReporter : public patch::RunReporter {
 public:
  void ShowFailure(const platform::Status& status) override {
    config::ReportSystemError(status.error(), status.context());
  }
  void ShowStorageError(const platform::Status& failure) override { config::ReportStatus(failure); }
};

}  // namespace

patch::RunReporter& LauncherRunReporter() {
  static BoxRunReporter reporter;
  return reporter;
}

UpdateApplier& LauncherDownloadHandler(platform::Env& env) {
  static UpdateApplier* handler = new UpdateApplier(env);
  return *handler;
}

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
                config::LoggingHandler& log, const std::string& launcherFileName) {
  scanner.Reset();
  scanner.SetDownloadHandler(&handler);
  scanner.SetLoggingHandler(&log);
  scanner.context().reporter = &LauncherRunReporter();
  handler.launcherFileName = launcherFileName;
  scanner.SetLauncherFileName(launcherFileName);
  handler.log = &scanner;
  handler.tell = TellPlayer;
  if (!launcherFileName.empty()) env.Remove(launcherFileName + ".old").IgnoreError();
}

void TellPlayer(const platform::Status& failure, const std::string& sentence) {
  if (!sentence.empty()) {
    platform::ShowMessageBox(sentence, config::kMessageCaption, platform::BoxButtons::Ok,
                             platform::BoxIcon::Error);
  } else if (!failure.ok()) {
    config::ReportSystemError(failure.error(),
                              failure.subject().empty() ? nullptr : failure.subject().c_str());
  }
}

void ReadInstalledVersions(platform::Env& env) {
  for (auto [path, version] : {std::pair{apply::kMainVersionStamp, &patch::InstalledMainVersion},
                               {apply::kLauncherVersionStamp, &patch::InstalledLauncherVersion},
                               {apply::kLocalVersionStamp, &patch::InstalledLocalVersion}}) {
    platform::Status failure;
    *version = ReadVersionStamp(env, path, &failure);
    TellPlayer(failure, {});
  }
}

}  // namespace app

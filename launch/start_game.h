// Starting the game client: its command line, the optional signature check, the start-up
// handshake, and the launcher's quit afterwards. LauncherController::StartGame forwards here.
//
// What a caller may rely on:
//  - Runs on the calling (user-interface) thread and blocks it during the signature check and for
//    up to kGameSignalWaitMs while the client has not signalled.
//  - `request.quit` is called exactly once, at the end, whatever happened, with the launcher's
//    exit code: 0 when the client started and signalled (or the update message or the pid gate's
//    target took its place), 1 when the start failed.
//  - A Windows client on a system that cannot run it is started through Wine (wine_start.h); the
//    launcher then waits kGameSignalWaitMs from the client's own start, plus Wine's start-up.
//  - `request.launchArgument` receives the client's switches (the controller's field holds the
//    full argument text afterwards, as the page binding expects).
//  - Lines go to `request.log` (none: not logged); the values of " /password:" and " /otp:" are
//    replaced by "********" in every logged copy and written nowhere else. Nothing is shown from
//    here: what the player must be told goes to `request.tell`, before `request.quit`.
//  - Settings are read from the process-wide SettingsTree (or `request.settings`); the client is
//    started in the current directory with the launcher's environment plus E + "_RUNNER" and
//    E + "_PARENT" (E: the executable name with A-Z lower-cased). The handshake is
//    docs/game-client-handshake.md. The expected signer comes from signer_config.h.
//  - With `update.public_key`, the client and the pid gate's target are started only when
//    page_programs.h allows them; otherwise the reason is logged and shown and nothing starts.
//  - A command line longer than kGameCommandLineLimit characters is not started (a cut one would
//    drop switches or cut a value): it is reported as error E2BIG and the launcher quits.
//  - The client is started through the Env given (Env::StartProcess).
// Never throws.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "platform/env.h"
#include "platform/status.h"

namespace config {
class LoggingHandler;
class SettingsTree;
}  // namespace config

namespace launch {

inline constexpr int kGameSignalWaitMs = 60000;
inline constexpr size_t kGameCommandLineLimit = 2047;

// What the player must be told: `sentence` as it is when there is one (an information when
// `information`, else an error), otherwise `failure` as a system error with its subject.
struct PlayerNotice {
  std::string sentence;
  bool information = false;
  platform::Status failure;
};

struct StartGameRequest {
  std::string executeFileName = "Kestrun.exe";  // relative to the current directory
  std::string launchArgument;                   // appended to in place
  bool checkPid = false;
  int32_t checkPidNumber = 0;
  std::string checkPidTarget;
  std::string launcherUpdateMessage;
  // The application name whose signed release decides, with `update.public_key`, which programs
  // the page may have started (page_programs.h).
  std::string appName;
  bool launcherUpdated = false;
  // The launcher program (empty: this process's): E + "_PARENT" names it, and a Windows client's
  // bridge is looked for beside it.
  std::string launcherPath;
  config::LoggingHandler* log = nullptr;
  config::SettingsTree* settings =
      nullptr;  // nullptr: SettingsTree::Instance(); tests and tools give their own
  std::function<void(const PlayerNotice&)> tell;  // unset: not told
  std::function<void(int exitCode)> quit;
};

enum class StartGameOutcome {
  LauncherUpdated,  // the update message was shown instead
  PidGateOpened,    // the pid gate failed; its target was opened
  PidGateFailed,    // ... and the target could not be opened
  ProgramRefused,   // the client or the pid gate's target is not a program of the release
  SignatureFailed,  // the client's signature was refused
  PipeFailed,       // the handshake channel could not be made
  CommandTooLong,
  SpawnFailed,
  WineMissing,   // the client is a Windows program and no Wine was found to start it
  Signalled,     // the client started and signalled
  NotSignalled,  // the client did not signal in time (or ended without it) and was terminated
};

struct StartGameResult {
  StartGameOutcome outcome = StartGameOutcome::LauncherUpdated;
  std::string loggedCommandLine;  // the masked copy; empty when no command line was built
  std::string report;             // the signature report
  int childPid = -1;
  int childExitCode = -1;    // when the launcher ended the child: 1
  platform::Status failure;  // the failure of the system behind a failed start, if any
};

// `signalWaitMs` exists for tests; production code leaves it at kGameSignalWaitMs.
StartGameResult StartGame(platform::Env& env, StartGameRequest& request,
                          int signalWaitMs = kGameSignalWaitMs);

}  // namespace launch

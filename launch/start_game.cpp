#include "launch/start_game.h"

#include <algorithm>
#include <cerrno>

#include "config/logging_handler.h"
#include "config/settings_tree.h"
#include "launch/code_signing.h"
#include "launch/page_programs.h"
#include "launch/secret_mask.h"
#include "launch/signer_config.h"
#include "launch/wine_start.h"
#include "platform/ascii_text.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/system_error.h"

namespace launch {

using config::SettingsTree;

namespace {

template <class... Args>
void Log(const StartGameRequest& request, int level, std::string_view format, const Args&... args) {
  if (request.log == nullptr) return;
  if constexpr (sizeof...(Args) == 0) {
    request.log->Log(level, format, {});
  } else {
    const config::FormatArg list[] = {config::FormatArg(args)...};
    request.log->Log(level, format, config::FormatArgs(list, sizeof...(Args)));
  }
}

void TellSentence(const StartGameRequest& request, const std::string& sentence, bool information) {
  if (request.tell) request.tell(PlayerNotice{sentence, information, {}});
}

// A failed step: kept in the result and told with `detail` (none when empty) after its text.
void Fail(const StartGameRequest& request, StartGameResult& result, platform::SystemError error,
          const std::string& detail, const char* context) {
  result.failure = platform::Status::FromSystem(error, detail, context);
  if (request.tell) request.tell(PlayerNotice{{}, false, result.failure});
}
void Fail(const StartGameRequest& request, StartGameResult& result, int error,
          const std::string& detail, const char* context) {
  Fail(request, result, platform::ErrnoError(error), detail, context);
}

// Whether the page-named program may start; a refusal is logged and told.
bool Allowed(const StartGameRequest& request, const std::string& program, bool webPageToo) {
  const PageProgramCheck check{request.appName, request.settings};
  std::string reason;
  if (webPageToo ? PageTargetAllowed(check, program, reason)
                 : PageProgramAllowed(check, program, reason)) {
    return true;
  }
  Log(request, 3, "action: start game. refused: %s", reason);
  TellSentence(request, reason, false);
  return false;
}

// The argument text and its copy for the log, grown side by side so that a secret value from the
// settings is masked whole, blanks and all. The copy is masked once more as a whole command line
// (LoggedCommandLine), which catches the secrets the page's own text carries.
class Arguments {
 public:
  explicit Arguments(std::string& text) : text_(text), logged_(text) {}
  void Add(const std::string& part) {
    text_ += part;
    logged_ += part;
  }
  void AddSecret(const std::string& name, const std::string& value) {
    text_ += name + value;
    logged_ += name + kSecretMask;
  }
  const std::string& Logged() const { return logged_; }

 private:
  std::string& text_;
  std::string logged_;
};

// Wine's first start in a prefix takes seconds; the bridge counts the client's minute from the
// client's own start, and this is how much longer the launcher waits before it ends the bridge.
constexpr int kWineStartGraceMs = 30000;

// The bridge's answer: its byte, or its end without one (the client ended, or the bridge ended
// it at its time-out). Its exit is watched as well as the pipe, because Wine's own background
// programs, started with the first Windows program, may keep the pipe open after the bridge.
bool WaitForBridge(platform::SignalPipe& handshake, platform::ChildProcess& bridge, int waitMs) {
  constexpr int kSliceMs = 100;
  for (int waited = 0; waited < waitMs; waited += kSliceMs) {
    switch (handshake.Wait(std::min(kSliceMs, waitMs - waited))) {
      case platform::SignalPipe::WaitResult::Signalled: return true;
      case platform::SignalPipe::WaitResult::Failed: return false;
      case platform::SignalPipe::WaitResult::Closed:
        bridge.Wait(2000);  // the bridge closes its end by ending: let its exit code arrive
        return false;
      case platform::SignalPipe::WaitResult::TimedOut: break;
    }
    if (bridge.Wait(0)) {
      return handshake.Wait(0) == platform::SignalPipe::WaitResult::Signalled;
    }
  }
  return false;
}

void Run(platform::Env& env, StartGameRequest& request, int signalWaitMs, StartGameResult& result) {
  if (request.launcherUpdated) {
    result.outcome = StartGameOutcome::LauncherUpdated;
    TellSentence(request, request.launcherUpdateMessage, true);
    return;
  }
  Log(request, 2, "action: start game.");

  SettingsTree& settings =
      request.settings != nullptr ? *request.settings : SettingsTree::Instance();
  Arguments args(request.launchArgument);
  if (settings.HasKey("render")) args.Add(" /render:" + settings.GetString("render"));
  if (settings.HasKey("full")) args.Add(" /full");
  if (settings.HasKey("account") && settings.HasKey("otp")) {
    args.Add(" /account:" + settings.GetString("account"));
    args.AddSecret(" /otp:", settings.GetString("otp"));
  }
  if (settings.HasKey("locale") && settings.HasKey("country")) {
    args.Add(" /locale:" + settings.GetString("locale"));
    args.Add(" /country:" + settings.GetString("country"));
  }
  if (settings.HasKey("gamexp_sid"))
    args.Add(" /gamexp_sid:" + settings.GetString("gamexp_sid", ""));
  if (settings.HasKey("check_digital_signer")) {
    args.Add(" /check_digital_signer:" + settings.GetString("check_digital_signer"));
  }

  if (request.checkPid &&
      (!settings.HasKey("pid") || settings.GetInt("pid", 0) != request.checkPidNumber)) {
    if (!Allowed(request, request.checkPidTarget, true)) {
      result.outcome = StartGameOutcome::ProgramRefused;
      return;
    }
    int error = 0;
    if (platform::ShellOpen(request.checkPidTarget, error)) {
      result.outcome = StartGameOutcome::PidGateOpened;
    } else {
      result.outcome = StartGameOutcome::PidGateFailed;
      Fail(request, result, error, request.checkPidTarget, "open");
    }
    return;
  }

  if (settings.HasKey("imbc_login") && settings.HasKey("account") && settings.HasKey("password") &&
      settings.GetInt("imbc_login", 0) == 1) {
    args.Add(" /imbclogin");
    args.Add(" /account:" + settings.GetString("account"));
    args.AddSecret(" /password:", settings.GetString("password"));
  }
  if (settings.HasKey("notenc") && settings.GetInt("notenc", 0) == 1) args.Add(" /notenc");
  if (settings.HasKey("winfps") && settings.GetInt("winfps", 0) == 1) args.Add(" /winfps");
  if (settings.HasKey("UseOldFX") && settings.GetInt("UseOldFX", 0) == 1) args.Add(" /old_fx");
  if (settings.HasKey("fxtrails")) args.Add(" /fxtrails:" + settings.GetString("fxtrails"));
  if (settings.HasKey("max_cam_dist"))
    args.Add(" /max_cam_dist:" + settings.GetString("max_cam_dist"));
  if (settings.HasKey("urf") && settings.GetInt("urf", 0) == 32) args.Add(" /urf");

  if (!Allowed(request, request.executeFileName, false)) {
    result.outcome = StartGameOutcome::ProgramRefused;
    return;
  }

  // The client's own reading of its arguments decides whether its signature is checked.
  int checkSigner = 0;
  {
    SettingsTree own;
    own.ImportCommandLine(request.launchArgument);
    checkSigner = own.GetInt("check_digital_signer", 0);
  }
  std::string& report = result.report;
  if (checkSigner != 0) {
    const ExpectedSigner signer = ReadExpectedSigner(settings);
    if (!VerifyCodeSigner(request.executeFileName, signer.name, signer.serial, &report,
                          signer.trustBundle)) {
      result.outcome = StartGameOutcome::SignatureFailed;
      Log(request, 3, "action: start game. failed verify digital sign.(%s)", report);
      Fail(request, result, platform::kErrorBadFormat, report, "verify");
      return;
    }
  }

  int error = 0;
  platform::SignalPipe handshake;
  const std::string base = platform::ToLowerAscii(request.executeFileName);
  const std::string commandLine = "\"" + request.executeFileName + "\" " + request.launchArgument;
  // A Windows client where the system cannot run one itself: Wine starts it, through the bridge.
  const std::string self =
      request.launcherPath.empty() ? platform::ModulePath() : request.launcherPath;
  WineStart wine;
  const bool throughWine =
      !platform::SystemRunsWindowsPrograms() && IsWindowsProgram(request.executeFileName);
  if (throughWine) {
    if (!PrepareWineStart(settings, self, base, commandLine, signalWaitMs, wine)) {
      const std::string missing =
          wine.wine.empty() ? settings.GetString(kWineKey, "wine") : kWineBridgeFile;
      if (wine.wine.empty()) {
        result.failure =
            platform::Status::FromSystem(platform::ErrnoError(ENOENT), missing, "start");
        result.outcome = StartGameOutcome::WineMissing;
        const std::string sentence = WineMissingSentence(request.executeFileName);
        Log(request, 3, "action: start game. failed: %s", sentence);
        TellSentence(request, sentence, false);
      } else {
        result.outcome = StartGameOutcome::SpawnFailed;
        Log(request, 3, "action: start game. failed: %s is not installed beside the launcher.",
            missing);
        Fail(request, result, ENOENT, missing, "start");
      }
      return;
    }
    handshake.DeliverAsStandardOutput();
    if (!wine.prefix.empty()) platform::SetEnvironmentVariable("WINEPREFIX", wine.prefix, error);
  }
  if (!handshake.Create(error) ||
      !platform::SetEnvironmentVariable(base + "_RUNNER",
                                        std::to_string(handshake.ChildDescriptor()), error)) {
    result.outcome = StartGameOutcome::PipeFailed;
    Fail(request, result, error, report, "pipe");
    return;
  }
  if (!self.empty()) platform::SetEnvironmentVariable(base + "_PARENT", self, error);

  result.loggedCommandLine = MaskSecrets("\"" + request.executeFileName + "\" " + args.Logged());
  Log(request, 1, "action: start game. cmd: %s", result.loggedCommandLine);
  if (commandLine.size() > kGameCommandLineLimit) {
    result.outcome = StartGameOutcome::CommandTooLong;
    Fail(request, result, E2BIG, report, "command line");
    return;
  }
  if (throughWine) {
    Log(request, 2, "action: start game. through wine: %s, bridge %s%s%s", wine.wine, wine.bridge,
        wine.prefix.empty() ? "" : ", prefix ", wine.prefix);
  }
  platform::ChildProcess child;
  if (const platform::Status started =
          env.StartProcess(throughWine ? wine.commandLine : commandLine, &handshake, child);
      !started.ok()) {
    result.outcome = StartGameOutcome::SpawnFailed;
    Fail(request, result, started.error(), report, "start");
    return;
  }
  result.childPid = child.Pid();

  Log(request, 1, "action: start game. wait signal.");
  // Only the child may hold the write end now: its exit without a byte then reads as the end.
  handshake.CloseWriteEnd();
  const bool signalled =
      throughWine ? WaitForBridge(handshake, child, signalWaitMs + kWineStartGraceMs)
                  : handshake.Wait(signalWaitMs) == platform::SignalPipe::WaitResult::Signalled;
  if (signalled) {
    result.outcome = StartGameOutcome::Signalled;
    Log(request, 1, "action: start game. set signal. launch successed.");
  } else {
    result.outcome = StartGameOutcome::NotSignalled;
    // A child that already ended keeps its own exit code; the bridge ends with its client's.
    const bool ended = !child.IsRunning() || child.Wait(0);
    child.Terminate(1, error);
    result.childExitCode = child.ExitCode();
    if (throughWine && ended) {
      Log(request, 3, "action: start game. the game client ended (exit code %d) without a signal.",
          result.childExitCode);
    }
    Log(request, 3, "action: start game. timeout signal. game exit.");
  }
}

}  // namespace

StartGameResult StartGame(platform::Env& env, StartGameRequest& request, int signalWaitMs) {
  StartGameResult result;
  Run(env, request, signalWaitMs, result);
  if (request.quit) {
    const bool started = result.outcome == StartGameOutcome::Signalled ||
                         result.outcome == StartGameOutcome::LauncherUpdated ||
                         result.outcome == StartGameOutcome::PidGateOpened;
    request.quit(started ? 0 : 1);
  }
  return result;
}

}  // namespace launch

// The status timer's tick: the transitions that belong to the user interface and the renderers
// of the page's status elements.
#include "app/launcher_controller.h"
#include "app/launcher_globals.h"
#include "apply/archive_slot.h"
#include "config/format.h"
#include "patch/tokens.h"
#include "storage/name_scrambler.h"
#include "storage/packed_archive.h"
#include "platform/ascii_text.h"

namespace app {

using config::Format;
using config::kStatusTextLimit;
using config::kVersionTextLimit;
using patch::UpdateScanner;

namespace {

// Indices into lastRunPercent_, so each kind of run remembers its own last drawn run-bar
// percentage.
constexpr int kCheckingBar = 0;
constexpr int kRepackingBar = 1;
constexpr int kDownloadBar = 2;

// (done / total) * 100 in floating point, truncated and held within 0..100 (a counter that has
// moved past its list, or more bytes than announced, still reads as a whole bar); 100 for an
// empty total.
int32_t Percent(double done, double total) {
  // Worked values: Percent(3, 4) is 75, Percent(5, 4) reads 125 and is held at 100, and a NaN
  // quotient fails p > 0 and gives 0.
  if (total <= 0) return 100;
  const double p = done / total * 100.0;
  if (!(p > 0)) return 0;
  return p >= 100.0 ? 100 : static_cast<int32_t>(p);
}

// The item number shown for index i of a list of n: i + 1, never past the list's end (a run's
// index reaches n once its last item is done).
int64_t ShownItem(int32_t i, int32_t n) {
  // With n = 4, index 4 shows 4 rather than 5, and index -2 shows 0.
  const int64_t shown = static_cast<int64_t>(i) + 1;
  return shown > n ? n : (shown < 0 ? 0 : shown);
}

// Names from the patch server and the archive index are mostly scrambled; the player sees the
// plain name. Only the display changes.
std::string DisplayName(const std::string& name) { return storage::DecodeName(name); }

}  // namespace

// Reads the scanner's progress once per tick and acts on its state; previousState_ holds the state
// seen on the previous tick, which lets the branches tell a state just entered from one that
// persists.
void LauncherController::OnStatusTimer() {
  const UpdateScanner::Progress p = scanner_->GetProgress();
  const patch::ScannerState s = p.state;
  switch (s) {
    case UpdateScanner::STATE_QUERYING: ShowQueryInfo(); break;
    case UpdateScanner::STATE_QUERY_DONE:
      // With nothing to fetch the query ends the run directly; otherwise the download starts and
      // later ticks show its progress.
      if (p.fileCount == 0) {
        scanner_->Advance(UpdateScanner::STATE_QUERY_DONE, UpdateScanner::STATE_COMPLETED);
      } else {
        scanner_->StartDownload();
      }
      break;
    case UpdateScanner::STATE_CHECK_QUERYING:
      // Arriving from checking, the last checking counts are drawn once more before the text
      // switches to the checking query.
      if (previousState_ == UpdateScanner::STATE_CHECKING) ShowCheckingProgress(p);
      Set("FILENAME", f_.checkingInfoText);
      break;
    case UpdateScanner::STATE_CHECKING: ShowCheckingProgress(p); break;
    case UpdateScanner::STATE_CHECK_DONE:
      // CloseAll(false) is called on the shared archive, when one exists, with its error ignored,
      // before the run either ends or returns to the main page to download.
      if (storage::PackedArchive* archive = apply::SharedArchive())
        archive->CloseAll(false).IgnoreError();
      if (p.fileCount == 0) {
        scanner_->Advance(UpdateScanner::STATE_CHECK_DONE, UpdateScanner::STATE_COMPLETED);
      } else {
        NavigateMainPage();
        scanner_->StartDownload();
      }
      break;
    case UpdateScanner::STATE_REPACKING: ShowRepackingProgress(p); break;
    case UpdateScanner::STATE_REPACK_DONE:
      scanner_->Advance(UpdateScanner::STATE_REPACK_DONE, UpdateScanner::STATE_COMPLETED);
      break;
    case UpdateScanner::STATE_DOWNLOADING: ShowDownloadProgress(p); break;
    case UpdateScanner::STATE_COMPLETED:
      // ShowCompletion runs before previousState_ is updated, so it still sees the last tick's
      // state; the early return skips the shared update below because previousState_ is already
      // set before the follow-ups run.
      ShowCompletion(p, previousState_ != UpdateScanner::STATE_COMPLETED);
      StopTimer();
      previousState_ = s;
      RunAutoFollowUps();
      return;
    case UpdateScanner::STATE_ERROR:
      // The error page is loaded only on entering the error state; ShowError writes the message
      // only while f_.pageChanged is set.
      if (previousState_ != UpdateScanner::STATE_ERROR) NavigateErrorPage();
      ShowError(p);
      break;
    default: break;
  }
  previousState_ = s;
}

void LauncherController::ShowVersions() {
  // The single-bar layout gets plain version text; the other layout wraps each version in a
  // centred full-width table.
  if (f_.singleProgressBar) {
    Set("LAUNCHER_VERSION",
        Format(kVersionTextLimit, "v1.%d", patch::InstalledLauncherVersion.load()));
    Set("CLIENT_VERSION", Format(kVersionTextLimit, "v1.4.%d", patch::InstalledMainVersion.load()));
  } else {
    // "%>" drops the "%": the width attribute reads 100.
    Set("LAUNCHER_VERSION",
        Format(kVersionTextLimit, "<table width=100%><td><center>v1.%d</center></td></table>",
               patch::InstalledLauncherVersion.load()));
    Set("CLIENT_VERSION",
        Format(kVersionTextLimit, "<table width=100%><td><center>v1.4.%d</center></td></table>",
               patch::InstalledMainVersion.load()));
  }
}

void LauncherController::ShowQueryInfo() {
  Set("FILENAME", f_.updateInfoText);
  ShowVersions();
}

std::string LauncherController::MakeProgressBar(int32_t percent) const {
  if (f_.singleProgressBar) {
    // The single bar takes one scaled width: 40 percent of a progress2Width of 300 gives 120. The
    // other layout gets the percent and its remainder, 40 and 60.
    const int64_t width = static_cast<int64_t>(percent) * f_.progress2Width / 100;
    return Format(kStatusTextLimit, f_.progressBarFormat, static_cast<long long>(width));
  }
  return Format(kStatusTextLimit, f_.progressBarFormat, percent,
                100 - static_cast<int64_t>(percent));
}

std::string LauncherController::PercentageText(int32_t percent) {
  // Fifty percent and above uses the primary font class; %2d pads single digits to two columns.
  return Format(kStatusTextLimit,
                percent >= 50 ? "<span class='PRIMARY_FONT'>%2d%%</span>"
                              : "<span class='SECONDARY_FONT'>%2d%%</span>",
                percent);
}

void LauncherController::ShowRunBar(int kind, int32_t percent) {
  // The run bar is rebuilt only when its percentage changed for this kind, while the percentage
  // text is rewritten on every tick.
  if (percent != lastRunPercent_[static_cast<size_t>(kind)]) {
    Set(f_.singleProgressBar ? "PROGRESS2" : "PROGRESS_2", MakeProgressBar(percent));
    lastRunPercent_[static_cast<size_t>(kind)] = percent;
  }
  Set("PERCENTAGE_2", PercentageText(percent));
}

void LauncherController::ShowCheckingProgress(const UpdateScanner::Progress& p) {
  const std::vector<std::string> pieces = patch::SplitTokens(platform::TrimBlanks(p.checkName), ":");
  // The trimmed check name is split at ":" and its first piece is shown only when there are at
  // least two pieces.
  if (pieces.size() >= 2) Set("FILENAME", Format(kStatusTextLimit, f_.checkFormat, pieces[0]));
  ShowItemProgress(p.checkIndex, p.checkLineCount, kCheckingBar);
}

void LauncherController::ShowRepackingProgress(const UpdateScanner::Progress& p) {
  Set("FILENAME", Format(kStatusTextLimit, f_.repackFormat, DisplayName(platform::TrimBlanks(p.repackName))));
  ShowItemProgress(p.repackIndex, p.repackNameCount, kRepackingBar);
}

// The counter, the item bar and the run's bar of a checking or repacking run at item i of n.
void LauncherController::ShowItemProgress(int32_t i, int32_t n, int kind) {
  int32_t p = 100;
  // An empty list shows 0 of 0 and full bars, since p stays at 100.
  if (n > 0) {
    const int64_t shown = ShownItem(i, n);
    Set("UPDATE_STATUS", Format(kStatusTextLimit, f_.statusFormat, shown, n));
    p = Percent(static_cast<double>(shown), n);
  } else {
    Set("UPDATE_STATUS", Format(kStatusTextLimit, f_.statusFormat, 0, 0));
  }
  Set("PROGRESS_1", MakeProgressBar(p));
  Set("PERCENTAGE_1", PercentageText(p));
  ShowRunBar(kind, p);
}

void LauncherController::ShowDownloadProgress(const UpdateScanner::Progress& p) {
  const int32_t count = p.fileCount;
  const int32_t index = p.fileIndex;
  // An index outside the list leaves the display as it was.
  if (count == 0 || index < 0 || index >= count) return;
  const int32_t downloadSize = p.fileDownloadSize;
  int32_t shown = downloadSize;
  const char* unit = "byte";
  // Sizes over 1024 bytes are shown in whole kB: 1500 bytes shows as 1 kB, while exactly 1024
  // stays 1024 byte.
  if (downloadSize > 1024) {
    unit = "kB";
    shown = downloadSize / 1024;
  }
  Set("FILENAME", Format(kStatusTextLimit, f_.downloadFormat, DisplayName(p.fileName), shown, unit,
                         static_cast<int64_t>(index) + 1, count));
  Set("UPDATE_STATUS",
      Format(kStatusTextLimit, f_.statusFormat, static_cast<int64_t>(index) + 1, count));
  // A size of 0 counts as done: nothing is left to fetch.
  const int32_t p1 = Percent(p.currentFileBytes, downloadSize);
  Set("PROGRESS_1", MakeProgressBar(p1));
  Set("PERCENTAGE_1", PercentageText(p1));
  const int32_t p2 =
      Percent(static_cast<uint32_t>(p.downloadedBytes), static_cast<uint32_t>(p.totalBytes));
  ShowRunBar(kDownloadBar, p2);
}

void LauncherController::ShowCompletion(const UpdateScanner::Progress& p, bool stateChanged) {
  if (!stateChanged && !f_.pageChanged) return;
  const bool downloaded = p.fileCount > 0;
  if (downloaded) ShowDownloadProgress(p);
  // These compare the state of the tick before completion, so checking or repacking counts are
  // redrawn only when that run's done state was last seen.
  if (previousState_ == UpdateScanner::STATE_CHECK_DONE) ShowCheckingProgress(p);
  if (previousState_ == UpdateScanner::STATE_REPACK_DONE) ShowRepackingProgress(p);
  f_.pageChanged = false;
  ReadInstalledVersions();
  ShowVersions();
  Set("START_BUTTON", "");
  Set("CONFIG_BUTTON", f_.configButton);
  Set("CHECK_BUTTON", f_.checkButton);
  Set("REPACKING_BUTTON", f_.repackingButton);
  Set("LAUNCH_BUTTON", f_.launchButton);
  for (const char* id : {"FILENAME", "PROGRESS_1", "PROGRESS_2", "PERCENTAGE_1", "PERCENTAGE_2"})
    Set(id, "");
  Set("MESSAGE", downloaded ? f_.updateCompleteMessage : f_.alreadyUpdatedMessage);
}

std::string LauncherController::ComposeErrorText(const UpdateScanner::Progress& p) const {
  const int32_t code = p.error;
  const uint32_t index = static_cast<uint32_t>(code);
  // The code is read as unsigned, so a negative code such as -1 lands past the table and gives
  // "Unknown Error(-1)".
  std::string text = index < kErrorTextCount ? ErrorTexts[index] : std::string("Unknown Error");
  text += "(" + std::to_string(code) + ")";
  if (!p.fileName.empty()) text += " - " + DisplayName(p.fileName);
  // When the page was too large and the error is the index-server one, the bound is added in whole
  // megabytes (kMaxPageBytes >> 20).
  if (pageTooLarge_ && p.error == UpdateScanner::ERROR_INDEX_SERVER)
    text += " - the page is too large (more than " + std::to_string(kMaxPageBytes >> 20) + " MB)";
  text += "<hr size=1><FONT size='-1'>";
  // The continue link is offered only when the run has files to download.
  if (p.fileCount > 0) text += f_.continueLink;
  return text;
}

void LauncherController::ShowError(const UpdateScanner::Progress& p) {
  // The message is composed once per page change; later ticks leave the element untouched.
  if (!f_.pageChanged) return;
  f_.pageChanged = false;
  errorText_ = ComposeErrorText(p);
  Set("ERROR_MESSAGE", errorText_);
}

}  // namespace app

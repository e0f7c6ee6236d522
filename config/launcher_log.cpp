#include "config/launcher_log.h"

#include "config/settings_tree.h"
#include "platform/clock.h"

namespace config {

namespace {

// The message buffer of a line holds 2048 characters with its terminator.
constexpr size_t kLineLimit = 2047;
constexpr int32_t kDefaultMaxFileSize = 1048576;

}  // namespace

LauncherLogger& LauncherLogger::Instance() {
  // Never destroyed: worker threads may log while the process exits.
  static LauncherLogger* const instance = new LauncherLogger;
  return *instance;
}

LauncherLogger::LauncherLogger(std::string path, SettingsTree* settings)
    : path_(std::move(path)), settings_(settings) {}

bool LauncherLogger::OpenLocked() {
  file_.Close();
  if (!file_.Open(path_, platform::File::Mode::OpenOrCreate)) return false;
  const int64_t size = file_.Seek(0, platform::SeekOrigin::End);
  SettingsTree& settings = settings_ ? *settings_ : SettingsTree::Instance();
  const int32_t limit = settings.GetInt("logging.max_file_size", kDefaultMaxFileSize);
  if (size < 0 || (limit > 0 && size >= limit)) {
    file_.Close();
    if (!file_.Open(path_, platform::File::Mode::Create)) return false;
  }
  return true;
}

void LauncherLogger::Log(int level, std::string_view format, FormatArgs args) {
  SettingsTree& settings = settings_ ? *settings_ : SettingsTree::Instance();
  if (settings.GetInt("logging.able", 1) == 0) return;
  if (level < settings.GetInt("logging.level", 3)) return;

  const platform::LocalTime t = platform::NowLocal();
  std::string line = Format(64, "%04d-%02d-%02d %02d:%02d:%02d ", t.year, t.month, t.day, t.hour,
                            t.minute, t.second);
  std::string message = FormatText(kLineLimit, format, args);
  // The line end fits only into what room the message leaves.
  message.append(std::string_view("\r\n").substr(0, kLineLimit - message.size()));
  line += message;

  // One writer at a time keeps lines whole and opens the file once.
  std::lock_guard<std::mutex> guard(mutex_);
  if (!file_.IsOpen() && !OpenLocked()) return;
  file_.Write(line.data(), line.size());
  file_.Sync();
}

}  // namespace config

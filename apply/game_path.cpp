/*
 * Holds the process-wide game folder and loads it from the machine setting "GamePath". The value
 * and its mutex are function-local statics, so both are built on first use whatever the order of
 * static start-up. GamePath returns a copy taken under the lock, so a caller never shares the
 * string with a concurrent SetGamePath.
 */
#include "apply/game_path.h"

#include <cstring>
#include <mutex>

namespace apply {

namespace {

std::mutex& GamePathMutex() {
  static std::mutex mutex;
  return mutex;
}

std::string& GamePathValue() {
  static std::string value = "./";
  return value;
}

}  // namespace

bool ReadGamePath(char* buffer, const std::string& settingsFile) {
  std::memset(buffer, 0, kGamePathBufferSize);
  const std::optional<std::string> value = platform::ReadMachineSetting("GamePath", settingsFile);
  // A 259-byte value still fits with its terminating zero. A value holding a zero byte is refused
  // because LoadGamePath reads the buffer back as a C string.
  if (!value || value->size() >= kGamePathBufferSize || value->find('\0') != std::string::npos)
    return false;
  std::memcpy(buffer, value->data(), value->size());
  return true;
}

std::string LoadGamePath(const std::string& settingsFile) {
  char buffer[kGamePathBufferSize];
  if (!ReadGamePath(buffer, settingsFile) || buffer[0] == '\0') return "./";
  std::string path(buffer);
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  return path;
}

std::string GamePath() {
  std::lock_guard<std::mutex> lock(GamePathMutex());
  return GamePathValue();
}

void SetGamePath(const std::string& path) {
  std::lock_guard<std::mutex> lock(GamePathMutex());
  GamePathValue() = path.empty() ? "./" : path;
}

std::string JoinGamePath(const std::string& folder, const std::string& rest) {
  const std::string base = folder.empty() ? std::string("./") : folder;
  return base.back() == '/' ? base + rest : base + "/" + rest;
}

}  // namespace apply

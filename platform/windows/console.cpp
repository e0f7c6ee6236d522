#include "platform/console.h"

#include <io.h>
#include <windows.h>

#include <atomic>
#include <cstdio>

namespace platform {

namespace {

std::atomic<void (*)()> g_handler{nullptr};

BOOL WINAPI OnConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) {
    return FALSE;
  }
  void (*handler)() = g_handler.load();
  if (handler == nullptr) return FALSE;
  handler();
  return TRUE;
}

}  // namespace

bool ErrorStreamIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

void OnInterruptRequest(void (*handler)()) {
  g_handler = handler;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

}  // namespace platform

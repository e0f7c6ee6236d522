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

// The status line is redrawn with escape sequences: a console takes them once asked to. A
// console too old to take them, or a character device that is no console, gets plain lines.
bool ErrorStreamIsTerminal() {
  if (_isatty(_fileno(stderr)) == 0) return false;
  HANDLE console = ::GetStdHandle(STD_ERROR_HANDLE);
  DWORD mode = 0;
  if (!::GetConsoleMode(console, &mode)) return false;
  if ((mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0) return true;
  return ::SetConsoleMode(console, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}

void OnInterruptRequest(void (*handler)()) {
  g_handler = handler;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

}  // namespace platform

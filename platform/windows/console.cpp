/*
 * Sends Ctrl+C, Ctrl+Break and console-close events to one stored handler, and reports how the
 * console behaves. The handler pointer is atomic because Windows runs console control routines on
 * a thread of their own.
 */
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
    // FALSE passes the event to the next registered routine, which is the default one that ends
    // the process when no other routine handles it.
    return FALSE;
  }
  void (*handler)() = g_handler.load();
  if (handler == nullptr) return FALSE;
  handler();
  return TRUE;
}

}  // namespace

void ShowUtf8Text() { ::SetConsoleOutputCP(CP_UTF8); }

// A character device that is no console (NUL, a serial port) gets plain lines.
bool ErrorStreamIsTerminal() {
  if (_isatty(_fileno(stderr)) == 0) return false;
  DWORD mode = 0;
  return ::GetConsoleMode(::GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

bool TerminalClearsWithEscapes() { return false; }

void OnInterruptRequest(void (*handler)()) {
  g_handler = handler;
  SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
}

}  // namespace platform

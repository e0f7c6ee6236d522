/*
 * Terminal helpers for POSIX, where SIGINT and SIGTERM both run one stored callback.
 */
#include "platform/console.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>

namespace platform {

namespace {

// Atomic because OnSignal reads it in signal context while OnInterruptRequest may replace it.
std::atomic<void (*)()> g_handler{nullptr};

void OnSignal(int) {
  if (void (*handler)() = g_handler.load()) handler();
}

}  // namespace

void ShowUtf8Text() {}

bool ErrorStreamIsTerminal() { return isatty(STDERR_FILENO) != 0; }

bool TerminalClearsWithEscapes() { return true; }

void OnInterruptRequest(void (*handler)()) {
  g_handler = handler;
  struct sigaction action = {};
  action.sa_handler = OnSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

}  // namespace platform

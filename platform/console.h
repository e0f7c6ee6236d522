// The terminal the launcher may run in.
//
// ErrorStreamIsTerminal: whether standard error is a terminal that takes the escape sequences of a
// redrawn line (progress is then redrawn in place); on Windows it turns them on in the console.
// OnInterruptRequest: `handler` runs when the user asks the program to stop (Ctrl-C, or a request
// to end it from the system); it must only set a flag or wake a wait, as it may run on a signal
// or on a thread of the system's. Replaces an earlier handler. Thread-safe to call once at start.
#pragma once

namespace platform {

bool ErrorStreamIsTerminal();
void OnInterruptRequest(void (*handler)());

}  // namespace platform

// The terminal the launcher may run in.
//
// ShowUtf8Text: the launcher's texts are UTF-8; a Windows console shows them in its output code
// page, which this sets to UTF-8 (nothing elsewhere, or without a console). Once at start.
// ErrorStreamIsTerminal: whether standard error is a terminal (progress is then redrawn in place);
// on Windows, a console.
// TerminalClearsWithEscapes: whether the terminal clears a line with "\033[K". A Windows console
// is not relied on for it (older ones and Wine's print the sequence): a line is covered with
// blanks there instead.
// OnInterruptRequest: `handler` runs when the user asks the program to stop (Ctrl-C, or a request
// to end it from the system); it must only set a flag or wake a wait, as it may run on a signal
// or on a thread of the system's. Replaces an earlier handler. Thread-safe to call once at start.
#pragma once

namespace platform {

void ShowUtf8Text();
bool ErrorStreamIsTerminal();
bool TerminalClearsWithEscapes();
void OnInterruptRequest(void (*handler)());

}  // namespace platform

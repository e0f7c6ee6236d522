// Facts about the running process.
//
// Contract: thread-safe, never throws. ModulePath is read from /proc/self/exe; ProcessCommandLine
// is the process's argv joined with blanks, arguments holding blanks or nothing written inside
// double quotes (the shape a Windows command line has). Only the program's main reads it; the
// rest of the launcher is handed the text.
#pragma once

#include <string>
#include <vector>

namespace platform {

std::string ModulePath();
// Where the launcher's installed files other than itself (the window module, the Wine bridge)
// are looked for, in order, for the program at `program`:
//   <program's folder>/<file>                          a game folder holding the launcher
//   <program's folder>/../lib/virelda-launcher/<file>  an installed package
std::vector<std::string> CompanionFileCandidates(const std::string& program,
                                                 const std::string& file);
std::string ProcessCommandLine();
std::string CurrentDirectory();
bool IsDebuggerAttached();
// True when the process runs with the system's highest rights (root; an elevated administrator).
bool RunsWithHighestRights();
// Sends a trace line to an attached debugger's output (stderr here); nothing when none is attached.
void DebuggerOutput(const std::string& text);

}  // namespace platform

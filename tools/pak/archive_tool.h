// virelda-pak: the archive tool for operators and support staff. It lists, extracts, adds,
// removes, verifies, reports on and repacks the packed archive ("data.000" + "data.001" to
// "data.008") of one folder.
//
// What a caller may rely on:
//  - RunArchiveTool takes the arguments after the program name, writes results to `out` and
//    messages to `err`, and answers the exit status: 0 success, 1 a failure (missing archive,
//    a name not in the archive, an entry that cannot be read, a write that failed, a full
//    disk...), 2 a usage error (unknown command or option, bad name, missing operand).
//  - list, extract, stats and verify only read: they never change the archive's folder.
//  - add stores files the way the patcher stores packed files: the scrambled name, content
//    scrambled by extension, stored uncompressed. mp3 and raw files are refused (the game keeps
//    them as loose files). add, remove and repack leave a consistent archive when they fail.
//  - Names given on the command line are plain names (or stored names); "*" and "?" match any
//    run / one character, without letter case.
//  - Not thread-safe (one run at a time in a process); no exception leaves it.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tools {

int RunArchiveTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tools

// Requests of the patch server, one per line (LF, an optional CR before it):
//   QUERY <app> <version>            (the launcher follows it with an empty line)
//   file_info <app> <name>:<name>:...:
//   check_list <app> <version>
// Command words are matched without letter case; fields are separated by single or repeated
// blanks; versions are decimal 32-bit integers ("-1" included). Empty lines are no requests.
//
// Pure functions, thread-safe, no exceptions; any bytes are accepted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace server {

struct Request {
  enum class Kind { None, Query, FileInfo, CheckList };
  Kind kind = Kind::None;  // None: an empty line, nothing to answer
  std::string appName;
  int32_t version = 0;
  std::vector<std::string> names;  // file_info only
};

// The line without its LF. False with a short reason when the line is no valid request.
bool ParseRequestLine(std::string_view line, Request& request, std::string& reason);

// Printable form of outside bytes for the log: at most `limit` characters, others as \xNN.
std::string PrintableExcerpt(std::string_view bytes, size_t limit = 80);

}  // namespace server

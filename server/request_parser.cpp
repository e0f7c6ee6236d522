/*
 * Turns one request line of the patch server into a Request, and renders outside bytes for the
 * log. ParseRequestLine resets the Request, strips a trailing CR and refuses any byte outside
 * printable ASCII. It then splits the line with Fields into command, application name and a rest
 * field. The command decides how the rest is read: as one version, or as a colon-separated name
 * list.
 */
#include "server/request_parser.h"

#include <cstdio>

#include "server/release_model.h"

namespace server {
namespace {

// Only A-Z are folded, byte by byte, so no locale takes part in command matching.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Splits at blanks into at most `most` fields; the last field takes the rest of the line.
std::vector<std::string_view> Fields(std::string_view line, size_t most) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    // The third field (with most = 3) takes everything after the second, keeping inner blanks and
    // trimming trailing ones: "file_info app a b:c " gives "file_info", "app" and "a b:c".
    if (out.size() + 1 == most) {
      size_t end = line.size();
      while (end > i && line[end - 1] == ' ') --end;
      out.push_back(line.substr(i, end - i));
      break;
    }
    size_t end = line.find(' ', i);
    if (end == std::string_view::npos) end = line.size();
    out.push_back(line.substr(i, end - i));
    i = end;
  }
  return out;
}

}  // namespace

bool ParseRequestLine(std::string_view line, Request& request, std::string& reason) {
  // Reset first, so a refused line leaves no fields of an earlier request behind.
  request = Request{};
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  for (unsigned char c : line) {
    if (c < 32 || c >= 127) return reason = "bytes outside printable text", false;
  }
  std::vector<std::string_view> f = Fields(line, 3);
  // A line of nothing or only blanks succeeds with kind None.
  if (f.empty()) return true;  // an empty line: the end of a query
  if (f.size() != 3) return reason = "too few fields", false;
  if (!IsValidAppName(f[1])) return reason = "invalid application name", false;
  request.appName = std::string(f[1]);
  if (EqualsNoCase(f[0], "QUERY") || EqualsNoCase(f[0], "check_list")) {
    request.kind = EqualsNoCase(f[0], "QUERY") ? Request::Kind::Query : Request::Kind::CheckList;
    if (!ParseInt32(f[2], request.version)) return reason = "invalid version", false;
    return true;
  }
  if (EqualsNoCase(f[0], "file_info")) {
    request.kind = Request::Kind::FileInfo;
    std::string_view rest = f[2];
    size_t start = 0;
    while (start < rest.size()) {
      size_t colon = rest.find(':', start);
      if (colon == std::string_view::npos) colon = rest.size();
      // Empty pieces from "::" or a trailing colon are skipped: "a::b:" yields a and b.
      if (colon > start) request.names.emplace_back(rest.substr(start, colon - start));
      start = colon + 1;
    }
    return true;
  }
  return reason = "unknown request", false;
}

std::string PrintableExcerpt(std::string_view bytes, size_t limit) {
  std::string out;
  for (unsigned char c : bytes) {
    // The limit is checked before each byte and an escape adds four characters, so the text can
    // pass the limit by three before "..." is added; "..." appears only when bytes remain.
    if (out.size() >= limit) {
      out += "...";
      break;
    }
    if (c >= 32 && c < 127 && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      out += hex;
    }
  }
  return out;
}

}  // namespace server

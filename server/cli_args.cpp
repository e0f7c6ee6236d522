/*
 * Parses decimal command-line numbers. Plain unsigned integers are checked against an upper bound;
 * seconds may have up to three decimals and are turned into milliseconds.
 */
#include "server/cli_args.h"

namespace server {

bool ParseUnsigned(std::string_view text, uint64_t most, uint64_t& value) {
  // At most 19 digits keeps v * 10 + digit within uint64_t, because 10^19 - 1 still fits.
  if (text.empty() || text.size() > 19) return false;
  uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > most) return false;
  value = v;
  return true;
}

bool ParseSecondsMs(std::string_view text, uint64_t mostMs, uint64_t& ms) {
  size_t dot = text.find('.');
  std::string_view whole = text.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  uint64_t seconds = 0;
  if (whole.empty() && frac.empty()) return false;
  // Bounding the seconds at mostMs / 1000 + 1 keeps seconds * 1000 from overflowing before the
  // final check.
  if (!whole.empty() && !ParseUnsigned(whole, mostMs / 1000 + 1, seconds)) return false;
  if (frac.size() > 3) return false;
  uint64_t part = 0;
  if (!frac.empty() && !ParseUnsigned(frac, 999, part)) return false;
  // Pads the fraction to milliseconds: "0.25" gives part 25, times 10, so 250 ms; "5." gives 5000.
  for (size_t i = frac.size(); i < 3; ++i) part *= 10;
  uint64_t total = seconds * 1000 + part;
  if (total > mostMs) return false;
  ms = total;
  return true;
}

}  // namespace server

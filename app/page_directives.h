// The start page's directives: HTML comments "<!-- NAME : value -->" and two flag words, read from
// the page source. Every function here is pure, thread-safe and survives any bytes: a value is at
// most kDirectiveValueLimit characters, numbers saturate, and nothing in a value decides an
// allocation beyond its own length.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace app {

inline constexpr size_t kDirectiveValueLimit = 1023;

// The value between the first "<!-- NAME :" (case-sensitive, exactly one blank before the name and
// one before the colon) and the next "-->", cut to kDirectiveValueLimit characters and trimmed of
// white space; nullopt when the marker does not occur or no "-->" follows it.
std::optional<std::string> ReadPageDirective(std::string_view source, std::string_view name);

// True when `word` occurs anywhere in the source (flags such as CONFIRM_ON_EXIT).
bool PageHasFlag(std::string_view source, std::string_view word);

// Reads up to `count` decimal integers separated by single commas the way scanf reads "%d,%d":
// white space before each number is skipped, the comma must follow the number directly. Answers
// how many were read; the rest of `out` is left as it was.
int ScanCommaInts(std::string_view text, int count, int32_t* out);

// "number,rest" (CHECK_PID, AUTO_REPACKING): split at "," with empty pieces dropped, each of the
// first two trimmed; the number reads as a decimal prefix (0 when none). False with fewer than
// two pieces.
bool SplitNumberAndRest(std::string_view value, int32_t& number, std::string& rest);

// MANUAL_UPDATE: "range|target|page" (bars or blanks separate, empty pieces dropped). The range is
// "lower-upper" or one piece; each bound is the value of the run of digits that ends the piece
// (0 when the piece ends in another character).
struct ManualUpdate {
  int32_t lower = 0;
  int32_t upper = 0;
  std::vector<std::string> parts;  // parts[0] is the range text
  bool Covers(int32_t version) const { return lower <= version && version <= upper; }
};
std::optional<ManualUpdate> ParseManualUpdate(std::string_view value);

// The value of the run of decimal digits that ends `piece`; 0 when it ends in another character.
int32_t TrailingNumber(std::string_view piece);

// UPDATE_PORT as the automatic start and posted forms read it: absent or 0 gives 38361.
inline constexpr int32_t kPageDefaultPort = 38361;
// The port of the START and RETRY commands and of the follow-up update pass.
inline constexpr int32_t kCommandPort = 3516;
int32_t PagePortOrDefault(const std::optional<std::string>& updatePort);

// Decodes a url-encoded form: "+" is a blank, "%hl" is the byte 16*h+l (a character that is no
// hexadecimal digit counts as 0); a "%" with fewer than two characters after it ends the text.
std::string DecodeFormText(std::string_view text);

// One field of a posted form: its name and value, each decoded once.
struct FormField {
  std::string name;
  std::string value;
};
// Splits a url-encoded form body at its raw "&" (empty pieces dropped) and each piece at its first
// raw "=", then decodes name and value on their own: an encoded "&" or "=" stays inside its field
// and no byte is decoded twice. A decoded zero byte ends its own value and nothing else. A piece
// without "=" carries no field and is dropped.
std::vector<FormField> ParseFormFields(std::string_view body);

}  // namespace app

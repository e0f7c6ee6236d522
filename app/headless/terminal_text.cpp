/*
 * Turns page HTML into one line of terminal text and formats the small figures of a status
 * display. PlainText walks the HTML once, byte by byte: tags are skipped, with a pending blank for
 * any that is not inline; comments and script or style bodies are jumped over; character
 * references go to ReadEntity. Every visible code point goes through one lambda that collapses
 * white space and drops control and format characters before PutUtf8 encodes it. A blank is
 * written only just before the next visible character, so the result never starts or ends with
 * one. FirstNumber, TextBar, ByteRate and TimeLeft stand alone.
 */
#include "app/headless/terminal_text.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>

namespace app::headless {

namespace {

struct NamedEntity {
  std::string_view name;  // without "&" and ";"
  char32_t code;
};

// The entities pages write in running text; a name not listed here stays as written, as a
// browser leaves an unknown one.
constexpr NamedEntity kEntities[] = {
    {"nbsp", 0xA0},    {"amp", '&'},       {"lt", '<'},        {"gt", '>'},
    {"quot", '"'},     {"apos", '\''},     {"hellip", 0x2026}, {"mdash", 0x2014},
    {"ndash", 0x2013}, {"lsquo", 0x2018},  {"rsquo", 0x2019},  {"ldquo", 0x201C},
    {"rdquo", 0x201D}, {"laquo", 0xAB},    {"raquo", 0xBB},    {"bull", 0x2022},
    {"middot", 0xB7},  {"copy", 0xA9},     {"reg", 0xAE},      {"trade", 0x2122},
    {"deg", 0xB0},     {"times", 0xD7},    {"divide", 0xF7},   {"plusmn", 0xB1},
    {"euro", 0x20AC},  {"pound", 0xA3},    {"yen", 0xA5},      {"cent", 0xA2},
    {"sect", 0xA7},    {"para", 0xB6},     {"iexcl", 0xA1},    {"iquest", 0xBF},
    {"frac12", 0xBD},  {"frac14", 0xBC},   {"frac34", 0xBE},   {"check", 0x2713},
    {"cross", 0x2717}, {"larr", 0x2190},   {"rarr", 0x2192},   {"uarr", 0x2191},
    {"darr", 0x2193},  {"harr", 0x2194},   {"hearts", 0x2665}, {"star", 0x2606},
    {"starf", 0x2605}, {"thinsp", 0x2009}, {"ensp", 0x2002},   {"emsp", 0x2003},
    {"shy", 0xAD},     {"zwnj", 0x200C},   {"zwj", 0x200D},    {"szlig", 0xDF},
    {"auml", 0xE4},    {"ouml", 0xF6},     {"uuml", 0xFC},     {"Auml", 0xC4},
    {"Ouml", 0xD6},    {"Uuml", 0xDC},     {"eacute", 0xE9},   {"egrave", 0xE8},
    {"aacute", 0xE1},  {"agrave", 0xE0},   {"ccedil", 0xE7},   {"ntilde", 0xF1},
};

// Elements that do not break the line of text they stand in; every other tag separates words.
constexpr std::string_view kInlineTags[] = {
    "a", "abbr", "b",     "big",  "code",   "em",     "font", "i",   "img", "kbd", "mark", "q",
    "s", "samp", "small", "span", "strike", "strong", "sub",  "sup", "tt",  "u",   "var",  "wbr"};

bool IsAsciiAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the text side is lowered, so `prefix` must already be lower case; `at` must not exceed the
// size, or the unsigned subtraction below wraps.
bool StartsWithNoCase(std::string_view text, size_t at, std::string_view prefix) {
  if (text.size() - at < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Lower(text[at + i]) != prefix[i]) return false;
  }
  return true;
}

// Encodes one code point as one to four UTF-8 bytes, e.g. U+2026 gives E2 80 A6. Callers pass at
// most 0x10FFFF.
void PutUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Reads the character reference at html[i] == '&'. Answers the code point and sets `length` to
// the reference's size, or answers nothing when no reference starts there.
std::optional<char32_t> ReadEntity(std::string_view html, size_t i, size_t& length) {
  size_t j = i + 1;
  if (j < html.size() && html[j] == '#') {
    ++j;
    const bool hex = j < html.size() && (html[j] == 'x' || html[j] == 'X');
    if (hex) ++j;
    const size_t digits = j;
    uint32_t value = 0;
    for (; j < html.size(); ++j) {
      const char c = html[j];
      int digit = -1;
      if (IsAsciiDigit(c))
        digit = c - '0';
      else if (hex && Lower(c) >= 'a' && Lower(c) <= 'f')
        digit = Lower(c) - 'a' + 10;
      if (digit < 0) break;
      // Once past 0x10FFFF the value stops growing, so a long run of digits cannot overflow; the
      // digits are still consumed, and "&#99999999;" becomes U+FFFD.
      value = value > 0x10FFFF ? value : value * (hex ? 16 : 10) + static_cast<uint32_t>(digit);
    }
    // "&#" or "&#x" with no digit after it is no reference: the caller shows the "&" as text.
    if (j == digits) return std::nullopt;
    // For numeric references the ";" is optional, so "&#65 b" reads as "A b".
    if (j < html.size() && html[j] == ';') ++j;
    length = j - i;
    // What a browser puts in place of a code point no text may hold.
    if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0xFFFD;
    return static_cast<char32_t>(value);
  }
  // A named reference needs at most 16 letters or digits and a closing ";"; a longer or
  // unterminated name is left as text.
  size_t end = j;
  while (end < html.size() && end - j < 16 && (IsAsciiAlpha(html[end]) || IsAsciiDigit(html[end])))
    ++end;
  if (end >= html.size() || html[end] != ';') return std::nullopt;
  const std::string_view name = html.substr(j, end - j);
  // The match is case-sensitive: "Auml" and "auml" differ, and "&AMP;" stays as written.
  for (const NamedEntity& e : kEntities) {
    if (e.name == name) {
      // The length covers "&", the name and ";": "&amp;" at i gives 5.
      length = end + 1 - i;
      return e.code;
    }
  }
  return std::nullopt;
}

}  // namespace

std::string PlainText(std::string_view html) {
  std::string out;
  // A blank waiting to be written before the next visible character; runs of white space set it
  // only once.
  bool space = false;
  // Nothing is pending while the output is empty, so leading white space and tags write no blank.
  const auto putSpace = [&] { space = !out.empty(); };
  const auto put = [&](char32_t c) {
    // U+00A0 from "&nbsp;" collapses like ordinary white space instead of showing as a hard blank.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == 0xA0) {
      putSpace();
      return;
    }
    // Drops C0 and C1 controls, DEL, the soft hyphen and the zero-width joiners, none of which a
    // terminal line should hold.
    if (c < 0x20 || c == 0x7F || (c >= 0x80 && c < 0xA0) || c == 0xAD || c == 0x200C || c == 0x200D)
      return;
    if (space) out += ' ';
    space = false;
    PutUtf8(out, c);
  };
  size_t i = 0;
  while (i < html.size()) {
    const char c = html[i];
    if (c == '<') {
      // A comment with no closing "-->" takes the rest of the page.
      if (html.substr(i, 4) == "<!--") {
        const size_t close = html.find("-->", i + 4);
        i = close == std::string_view::npos ? html.size() : close + 3;
        continue;
      }
      const bool closing = i + 1 < html.size() && html[i + 1] == '/';
      const size_t nameAt = i + (closing ? 2 : 1);
      // "<" followed by something other than a letter, "!" or "?" is text: "a < b" shows as "a <
      // b".
      if (nameAt >= html.size() ||
          !(IsAsciiAlpha(html[nameAt]) || html[nameAt] == '!' || html[nameAt] == '?')) {
        put('<');  // not a tag: a browser shows the character
        ++i;
        continue;
      }
      // Only letters and digits form the name, so "<!DOCTYPE" and "<?xml" get an empty name and
      // count as non-inline.
      size_t nameEnd = nameAt;
      while (nameEnd < html.size() && (IsAsciiAlpha(html[nameEnd]) || IsAsciiDigit(html[nameEnd])))
        ++nameEnd;
      std::string name;
      for (size_t k = nameAt; k < nameEnd; ++k) name += Lower(html[k]);
      // The tag ends at the first ">" outside a quoted attribute value.
      char quote = 0;
      size_t k = nameEnd;
      for (; k < html.size(); ++k) {
        if (quote) {
          if (html[k] == quote) quote = 0;
        } else if (html[k] == '"' || html[k] == '\'') {
          quote = html[k];
        } else if (html[k] == '>') {
          break;
        }
      }
      // A tag without a closing ">" takes the rest of the page.
      i = k < html.size() ? k + 1 : html.size();
      // Only an opening tag starts the skip; a stray "</script>" is handled like any other tag.
      if (!closing && (name == "script" || name == "style")) {
        // Their content is never shown.
        const std::string endTag = "</" + name;
        size_t close = i;
        while (close < html.size() && !StartsWithNoCase(html, close, endTag)) ++close;
        // Without an end tag the rest of the page is hidden.
        const size_t gt = close < html.size() ? html.find('>', close) : std::string_view::npos;
        i = gt == std::string_view::npos ? html.size() : gt + 1;
        putSpace();
        continue;
      }
      bool isInline = false;
      for (const std::string_view tag : kInlineTags) isInline = isInline || tag == name;
      // "<b>x</b>y" gives "xy"; "<p>x</p>y" gives "x y".
      if (!isInline) putSpace();
      continue;
    }
    if (c == '&') {
      size_t length = 0;
      if (const std::optional<char32_t> code = ReadEntity(html, i, length)) {
        put(*code);
        i += length;
        continue;
      }
      // No reference starts here: "&" is shown, and the characters after it are read again as
      // text.
      put('&');
      ++i;
      continue;
    }
    const unsigned char u = static_cast<unsigned char>(c);
    // Bytes of multi-byte UTF-8 sequences are copied one by one, so a sequence stays whole; they
    // bypass the lambda's filtering.
    if (u >= 0x80) {
      // Page text is UTF-8: its bytes pass unchanged.
      if (space) out += ' ';
      space = false;
      out += c;
    } else {
      put(u);
    }
    ++i;
  }
  return out;
}

// Reads the first run of digits only; a minus sign is not read, so "-5" gives 5 and "v12.5" gives
// 12.
int FirstNumber(std::string_view text) {
  long value = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      value = 0;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9' && value < 1000000000) {
        value = value * 10 + (text[i] - '0');
        ++i;
      }
      break;
    }
  }
  return static_cast<int>(value);
}

std::string TextBar(int percent, int width) {
  if (percent < 0) percent = 0;
  if (percent > 100) percent = 100;
  // Rounds down: 55 percent of width 10 fills 5 cells, then 5 dashes.
  const int filled = percent * width / 100;
  return std::string(static_cast<size_t>(filled), '#') +
         std::string(static_cast<size_t>(width - filled), '-');
}

std::string ByteRate(double bytesPerSecond) {
  char text[32];
  // NaN fails the comparison, so NaN, negative and infinite rates all show as "0 B/s".
  if (!(bytesPerSecond >= 0) || !std::isfinite(bytesPerSecond)) bytesPerSecond = 0;
  // Units are powers of 1024: 1536 gives "1.5 kB/s".
  if (bytesPerSecond >= 1024.0 * 1024.0) {
    std::snprintf(text, sizeof text, "%.1f MB/s", bytesPerSecond / (1024.0 * 1024.0));
  } else if (bytesPerSecond >= 1024.0) {
    std::snprintf(text, sizeof text, "%.1f kB/s", bytesPerSecond / 1024.0);
  } else {
    std::snprintf(text, sizeof text, "%.0f B/s", bytesPerSecond);
  }
  return text;
}

std::string TimeLeft(double seconds) {
  // 359999 seconds is 99:59:59, the largest time shown; anything beyond, or not a valid number, is
  // "--:--".
  if (!(seconds >= 0) || !std::isfinite(seconds) || seconds > 359999) return "--:--";
  // Rounds to the nearest second: 65.4 gives 65, shown as "1:05"; from 3600 the hours appear, as
  // "1:00:00".
  const long s = static_cast<long>(seconds + 0.5);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

}  // namespace app::headless

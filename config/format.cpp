/*
 * Implements printf-style formatting over typed arguments. FormatText walks the format once,
 * copying plain text and parsing each conversion's flags, width, precision and length into a
 * Conversion. It then takes the next argument and hands both to Convert. Convert coerces the
 * argument through FormatArg's As* accessors to the type the conversion needs, then either builds
 * a C format for snprintf (CFormat) or pads the text itself (PadText). All output goes through
 * AppendCapped, so it never exceeds maxChars, and one argument index advances for '*' widths and
 * precisions as well as for conversions.
 */
#include "config/format.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "config/number_text.h"

namespace config {

namespace {

// Widths and precisions beyond this are clamped: no text of the launcher is longer.
constexpr int kMaxFieldWidth = 4096;

// Clamps a double into long long range before the cast, since converting an out-of-range double is
// undefined; NaN gives 0. The literal 9223372036854775807.0 rounds to 2^63, so any value reaching
// it saturates to the maximum.
long long SaturateToInt64(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return std::numeric_limits<long long>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<long long>::min();
  return static_cast<long long>(v);
}

// The arguments carry their own type, so the length modifier only narrows integers and decides how
// a signed value prints under an unsigned conversion.
enum class Length { None, Char, Short, Long, LongLong, LongDouble, Size };

// One parsed conversion; flags hold each of "-+ #0" at most once, in order of first appearance.
struct Conversion {
  std::string flags;
  int width = -1;      // -1: none
  int precision = -1;  // -1: none
  Length length = Length::None;
  char conversion = 0;
};

// Appends `text` to `out` but never beyond `limit` characters.
void AppendCapped(std::string& out, std::string_view text, size_t limit) {
  // Once out has reached the limit nothing is added, which also keeps the subtraction below from
  // underflowing. Example: limit 10, out of size 8 and text "abcd" append "ab".
  if (out.size() >= limit) return;
  out.append(text.substr(0, limit - out.size()));
}

// Rebuilds a C format with a fixed length text and conversion character, so snprintf always
// receives the type the format names: "ll" for the integer callers and nothing for double.
std::string CFormat(const Conversion& conv, const char* lengthText, char conversion, auto value) {
  std::string fmt = "%" + conv.flags;
  if (conv.width >= 0) fmt += std::to_string(conv.width);
  if (conv.precision >= 0) fmt += "." + std::to_string(conv.precision);
  fmt += lengthText;
  fmt += conversion;
  // Most results fit a small buffer; a wide field is formatted again at its own size. The
  // widest result is the width or precision plus the digits of the largest double.
  constexpr size_t kWidest = size_t(kMaxFieldWidth) * 2 + 400;
  char small[128];
  // snprintf returns the full length it needs even when the buffer is too small; n <= 0 covers an
  // empty result or an encoding error.
  const int n = std::snprintf(small, sizeof small, fmt.c_str(), value);
  if (n <= 0) return {};
  // Example: width 4096 with %d gives n = 4096, beyond the 128-byte buffer, so the value is
  // formatted again into 4097 bytes. A result longer than kWidest - 1 is cut by that second call.
  const size_t length = std::min(size_t(n), kWidest - 1);
  if (length < sizeof small) return std::string(small, length);
  // The extra byte takes snprintf's terminator, which the resize then drops.
  std::string buffer(length + 1, '\0');
  std::snprintf(buffer.data(), buffer.size(), fmt.c_str(), value);
  buffer.resize(length);
  return buffer;
}

// Applies printf's %s rules to text in hand. Precision cuts it to that many characters, and width
// pads it with spaces on the left, or on the right with '-'; other flags are ignored. Example:
// width 5 and "ab" give "   ab".
std::string PadText(const Conversion& conv, std::string text) {
  if (conv.precision >= 0 && text.size() > size_t(conv.precision))
    text.resize(size_t(conv.precision));
  if (conv.width >= 0 && text.size() < size_t(conv.width)) {
    const std::string pad(size_t(conv.width) - text.size(), ' ');
    text = conv.flags.find('-') != std::string::npos ? text + pad : pad + text;
  }
  return text;
}

// An unknown conversion character yields empty text.
std::string Convert(const Conversion& conv, const FormatArg& arg) {
  const char c = conv.conversion;
  switch (c) {
    case 'd':
    case 'i': {
      long long v = arg.AsSigned();
      // hh and h keep the low bits as printf's conversion to signed char or short does: 300 with
      // %hhd prints 44.
      if (conv.length == Length::Char) v = static_cast<signed char>(static_cast<unsigned char>(v));
      if (conv.length == Length::Short) v = static_cast<short>(static_cast<unsigned short>(v));
      return CFormat(conv, "ll", 'd', v);
    }
    case 'u':
    case 'o':
    case 'x':
    case 'X': {
      unsigned long long v = arg.AsUnsigned();
      // A negative int printed unsigned reads as its 32-bit pattern, as printf shows an int.
      if (arg.kind() != FormatArg::Kind::Unsigned && conv.length != Length::LongLong &&
          conv.length != Length::Long && conv.length != Length::Size) {
        const long long s = arg.AsSigned();
        if (s < 0 && s >= std::numeric_limits<int>::min())
          v = static_cast<unsigned>(static_cast<int>(s));
      }
      // Narrowing keeps the low bits: 511 with %hhx prints ff.
      if (conv.length == Length::Char) v = static_cast<unsigned char>(v);
      if (conv.length == Length::Short) v = static_cast<unsigned short>(v);
      return CFormat(conv, "ll", c, v);
    }
    case 'c':
    case 'C': {
      // A text argument supplies its first character; a number supplies its low byte.
      char ch = 0;
      if (arg.kind() == FormatArg::Kind::Text) {
        const std::string t = arg.AsText();
        ch = t.empty() ? 0 : t[0];
      } else {
        ch = static_cast<char>(static_cast<unsigned char>(arg.AsUnsigned()));
      }
      // A zero character ends a C text: it writes nothing visible.
      Conversion plain = conv;
      // A precision would cut the one-character text, to nothing at precision 0, so it is dropped.
      plain.precision = -1;
      return PadText(plain, ch ? std::string(1, ch) : std::string());
    }
    case 's':
    case 'S': return PadText(conv, arg.AsText());
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    // Floating conversions pass the double with no length text, so an L modifier never reaches
    // snprintf.
    case 'A': return CFormat(conv, "", c, arg.AsReal());
    case 'p': {
      // Pointers print as uppercase hex with at least eight digits and without the format's flags;
      // width still applies. Example: 255 gives 000000FF.
      Conversion hex = conv;
      hex.flags.clear();
      if (hex.precision < 0) hex.precision = 8;
      return CFormat(hex, "ll", 'X', arg.AsUnsigned());
    }
    default: return {};
  }
}

// 'p' and 'n' count as conversions so that each consumes an argument; FormatText then skips 'n'.
bool IsConversion(char c) {
  return std::string_view("diuoxXcCsSfFeEgGaApn").find(c) != std::string_view::npos;
}

// Advances i past every digit even after the value reaches kMaxFieldWidth, so the clamp also
// prevents overflow. Example: "%99999d" leaves i at 'd' with width 4096.
int ReadNumber(std::string_view format, size_t& i) {
  long long v = 0;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
    v = std::min<long long>(v * 10 + (format[i] - '0'), kMaxFieldWidth);
    ++i;
  }
  return static_cast<int>(v);
}

}  // namespace

long long FormatArg::AsSigned() const {
  switch (kind_) {
    case Kind::Signed: return signed_;
    case Kind::Unsigned: return static_cast<long long>(unsigned_);  // wraps, defined since C++20
    // Text reads its leading number by the settings' prefix rule; a Real saturates instead of
    // wrapping.
    case Kind::Real: return SaturateToInt64(real_);
    case Kind::Text: return ParseInt64Prefix(text_);
  }
  return 0;
}

unsigned long long FormatArg::AsUnsigned() const {
  if (kind_ == Kind::Unsigned) return unsigned_;
  // Every other kind goes through AsSigned and keeps its two's-complement pattern: -1 gives
  // 18446744073709551615.
  return static_cast<unsigned long long>(AsSigned());
}

double FormatArg::AsReal() const {
  switch (kind_) {
    case Kind::Signed: return static_cast<double>(signed_);
    case Kind::Unsigned: return static_cast<double>(unsigned_);
    case Kind::Real: return real_;
    // Text reads its leading decimal number; text without digits gives 0.
    case Kind::Text: return ParseDoublePrefix(text_);
  }
  return 0;
}

std::string FormatArg::AsText() const {
  switch (kind_) {
    case Kind::Signed: return std::to_string(signed_);
    case Kind::Unsigned: return std::to_string(unsigned_);
    case Kind::Real: {
      char buffer[400];
      // Reals print with six decimals; 400 bytes exceed the widest %f result of a double, which is
      // about 317 characters.
      const int n = std::snprintf(buffer, sizeof buffer, "%f", real_);
      return n > 0 ? std::string(buffer, std::min(size_t(n), sizeof buffer - 1)) : std::string();
    }
    // Copies the viewed text so the result outlives the caller's argument.
    case Kind::Text: return std::string(text_);
  }
  return {};
}

std::string FormatText(size_t maxChars, std::string_view format, FormatArgs args) {
  std::string out;
  size_t next = 0;  // index of the next unread argument
  // Hands out arguments strictly in order, shared by '*' fields and conversions; past the end it
  // gives nullptr instead of reading further.
  const auto take = [&]() -> const FormatArg* {
    return next < args.size() ? &args[next++] : nullptr;
  };

  // The loop also stops once out is full, so the rest of a long format is never parsed.
  for (size_t i = 0; i < format.size() && out.size() < maxChars;) {
    const char ch = format[i];
    if (ch != '%') {
      // Copy the run of ordinary characters at once.
      const size_t end = std::min(format.find('%', i), format.size());
      AppendCapped(out, format.substr(i, end - i), maxChars);
      i = end;
      continue;
    }
    ++i;
    if (i >= format.size()) break;  // a lone "%" at the end is dropped
    if (format[i] == '%') {
      AppendCapped(out, "%", maxChars);
      ++i;
      continue;
    }
    Conversion conv;
    while (i < format.size() &&
           std::string_view("-+ #0").find(format[i]) != std::string_view::npos) {
      if (conv.flags.find(format[i]) == std::string::npos) conv.flags += format[i];
      ++i;
    }
    if (i < format.size() && format[i] == '*') {
      ++i;
      const FormatArg* a = take();
      // A missing width argument counts as 0. A negative width means left alignment as in printf;
      // negating the minimum long long would overflow, so that value maps straight to the cap.
      long long w = a ? a->AsSigned() : 0;
      if (w < 0) {
        if (conv.flags.find('-') == std::string::npos) conv.flags += '-';
        w = w == std::numeric_limits<long long>::min() ? kMaxFieldWidth : -w;
      }
      conv.width = static_cast<int>(std::min<long long>(w, kMaxFieldWidth));
    } else if (i < format.size() && format[i] >= '0' && format[i] <= '9') {
      conv.width = ReadNumber(format, i);
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (i < format.size() && format[i] == '*') {
        ++i;
        const FormatArg* a = take();
        const long long p = a ? a->AsSigned() : 0;
        // A negative precision from '*' means none, as in printf; a missing argument gives 0.
        conv.precision = p < 0 ? -1 : static_cast<int>(std::min<long long>(p, kMaxFieldWidth));
      } else {
        // A '.' followed by no digits reads as precision 0.
        conv.precision = ReadNumber(format, i);
      }
    }
    // Length modifiers; the arguments are typed, so these only narrow integers.
    while (i < format.size()) {
      const char m = format[i];
      if (m == 'h') {
        // "hh" is read as two h's, the second turning Short into Char; two l's likewise give
        // LongLong.
        conv.length = conv.length == Length::Short ? Length::Char : Length::Short;
      } else if (m == 'l') {
        conv.length = conv.length == Length::Long ? Length::LongLong : Length::Long;
      } else if (m == 'L' || m == 'q' || m == 'j') {
        conv.length = Length::LongLong;
      } else if (m == 'z' || m == 't') {
        conv.length = Length::Size;
      } else if (m == 'w') {
        // "%w..." marks wide text: no effect on narrow output
      } else if (m == 'I') {
        if (format.substr(i + 1, 2) == "64") {
          conv.length = Length::LongLong;
          i += 2;
        } else if (format.substr(i + 1, 2) == "32") {
          i += 2;
        } else {
          conv.length = Length::Size;
        }
      } else {
        break;
      }
      ++i;
    }
    if (i >= format.size()) break;  // an unfinished conversion at the end is dropped
    conv.conversion = format[i++];
    if (!IsConversion(conv.conversion)) {
      // The launcher's formats rely on this: "%" + a non-conversion character gives the character.
      AppendCapped(out, std::string_view(&conv.conversion, 1), maxChars);
      continue;
    }
    const FormatArg* arg = take();
    // A missing argument writes nothing; "%n" has already consumed its argument.
    if (conv.conversion == 'n' || arg == nullptr) continue;  // "%n" stores nothing
    AppendCapped(out, Convert(conv, *arg), maxChars);
  }
  return out;
}

}  // namespace config

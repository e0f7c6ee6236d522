// The one text formatter of the launcher: printf rules over typed arguments.
//
// Formats come from the program and from web pages alike, so the formatter is total:
//  - it reads only the arguments passed; a conversion with no argument left writes nothing;
//  - a conversion whose argument has another kind converts it (a number for %s prints as text,
//    a text for %d reads its leading number);
//  - "%n" writes nothing and stores nothing;
//  - widths and precisions are capped, and the result is cut to `maxChars` characters;
//  - a "%" followed by a character that starts no conversion is dropped and that character is
//    written unchanged ("100%>" gives "100>"); "%%" gives "%"; a lone "%" at the end is dropped.
// Thread-safe; never throws.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace config {

// Fixed sizes of the texts the launcher formats: longer texts are cut to these lengths.
inline constexpr size_t kStatusTextLimit = 1023;
inline constexpr size_t kVersionTextLimit = 255;
inline constexpr size_t kLongTextLimit = 2047;

class FormatArg {
 public:
  enum class Kind { Signed, Unsigned, Real, Text };

  FormatArg(int v) : kind_(Kind::Signed), signed_(v) {}
  FormatArg(long v) : kind_(Kind::Signed), signed_(v) {}
  FormatArg(long long v) : kind_(Kind::Signed), signed_(v) {}
  FormatArg(unsigned v) : kind_(Kind::Unsigned), unsigned_(v) {}
  FormatArg(unsigned long v) : kind_(Kind::Unsigned), unsigned_(v) {}
  FormatArg(unsigned long long v) : kind_(Kind::Unsigned), unsigned_(v) {}
  FormatArg(double v) : kind_(Kind::Real), real_(v) {}
  FormatArg(const char* v)
      : kind_(Kind::Text), text_(v ? std::string_view(v) : std::string_view()) {}
  FormatArg(std::string_view v) : kind_(Kind::Text), text_(v) {}
  FormatArg(const std::string& v) : kind_(Kind::Text), text_(v) {}

  Kind kind() const { return kind_; }
  long long AsSigned() const;
  unsigned long long AsUnsigned() const;
  double AsReal() const;
  std::string AsText() const;

 private:
  Kind kind_;
  long long signed_ = 0;
  unsigned long long unsigned_ = 0;
  double real_ = 0;
  std::string_view text_;  // not owned: arguments live for the duration of one call
};

using FormatArgs = std::span<const FormatArg>;

std::string FormatText(size_t maxChars, std::string_view format, FormatArgs args);

template <class... Args>
std::string Format(size_t maxChars, std::string_view format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatText(maxChars, format, {});
  } else {
    const FormatArg list[] = {FormatArg(args)...};
    return FormatText(maxChars, format, FormatArgs(list, sizeof...(Args)));
  }
}

}  // namespace config

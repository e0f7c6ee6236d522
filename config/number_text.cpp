#include "config/number_text.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

namespace config {

namespace {

bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Skips leading blanks and an optional sign from `i`; true when the sign was '-'.
bool SkipBlanksAndSign(std::string_view text, size_t& i) {
  while (i < text.size() && IsBlank(text[i])) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) return text[i++] == '-';
  return false;
}

}  // namespace

int64_t ParseInt64Prefix(std::string_view text) {
  size_t i = 0;
  const bool negative = SkipBlanksAndSign(text, i);
  // Accumulate the magnitude in unsigned arithmetic and saturate, so huge inputs stay defined.
  const uint64_t limit = negative ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                                  : uint64_t(std::numeric_limits<int64_t>::max());
  uint64_t magnitude = 0;
  for (; i < text.size() && IsDigit(text[i]); ++i) {
    const uint64_t digit = uint64_t(text[i] - '0');
    if (magnitude > (limit - digit) / 10) {
      magnitude = limit;
    } else {
      magnitude = magnitude * 10 + digit;
    }
  }
  if (negative) {
    return magnitude == limit ? std::numeric_limits<int64_t>::min() : -int64_t(magnitude);
  }
  return int64_t(magnitude);
}

int32_t ParseIntPrefix(std::string_view text) {
  const int64_t v = ParseInt64Prefix(text);
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}

double ParseDoublePrefix(std::string_view text, size_t* consumed) {
  if (consumed) *consumed = 0;
  size_t i = 0;
  const bool negative = SkipBlanksAndSign(text, i);
  const size_t start = i;
  size_t digits = 0;
  while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && IsDigit(text[i])) ++i, ++digits;
  }
  if (digits == 0) return 0.0;
  // An exponent counts only when digits follow it.
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    size_t j = i + 1;
    if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
    if (j < text.size() && IsDigit(text[j])) {
      while (j < text.size() && IsDigit(text[j])) ++j;
      i = j;
    }
  }
  double value = 0.0;
  const auto result = std::from_chars(text.data() + start, text.data() + i, value);
  if (result.ec == std::errc::result_out_of_range) {
    // Too large or too small for a double: strtod saturates to infinity or flushes to zero.
    // (The digits are plain decimal, so the locale's decimal point is the only concern, and the
    // launcher never changes the numeric locale.)
    const std::string digitsOnly(text.substr(start, i - start));
    value = std::strtod(digitsOnly.c_str(), nullptr);
  }
  if (consumed) *consumed = i;
  return negative ? -value : value;
}

float SaturateToFloat(double value) {
  if (std::isnan(value)) return 0.0f;
  if (value > std::numeric_limits<float>::max()) return std::numeric_limits<float>::max();
  if (value < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::max();
  return float(value);
}

int32_t SaturateToInt32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (value <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return int32_t(value);  // truncates toward zero
}

void ParseFloatList(std::string_view text, float* out, int count) {
  for (int i = 0; i < count; ++i) out[i] = 0;
  size_t pos = 0;
  for (int i = 0; i < count; ++i) {
    size_t used = 0;
    const double v = ParseDoublePrefix(text.substr(pos), &used);
    if (used == 0) return;
    out[i] = SaturateToFloat(v);
    pos += used;
    if (i + 1 < count) {
      if (pos >= text.size() || text[pos] != ';') return;
      ++pos;
    }
  }
}

std::string FixedText(float value) {
  char buffer[64];
  const int n = std::snprintf(buffer, sizeof buffer, "%f", double(value));
  if (n > 0 && size_t(n) < sizeof buffer) return std::string(buffer, size_t(n));
  // Wider than the buffer (up to 39 digits before the point): size it exactly.
  std::string big(size_t(n > 0 ? n : 0) + 1, '\0');
  std::snprintf(big.data(), big.size(), "%f", double(value));
  big.pop_back();
  return big;
}

std::string FixedListText(const float* values, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i) out += ';';
    out += FixedText(values[i]);
  }
  return out;
}

}  // namespace config

// Numbers read from text by the prefix rule of the settings: leading blanks are skipped, then an
// optional sign and the digits up to the first non-digit; no digits read as 0. Out-of-range values
// saturate (never undefined behaviour). Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace config {

int32_t ParseIntPrefix(std::string_view text);
int64_t ParseInt64Prefix(std::string_view text);
// Decimal floating point by the same rule (digits, optional fraction and exponent); no digits
// read as 0. `consumed`, when given, receives the count of characters read (0 when none).
double ParseDoublePrefix(std::string_view text, size_t* consumed = nullptr);
// A double saturated into the range of float / of a 32-bit integer (truncated toward zero, NaN 0).
float SaturateToFloat(double value);
int32_t SaturateToInt32(double value);

// Reads up to `count` numbers separated by ";" as scanf("%f;%f;...") does: reading stops at the
// first component that is missing; what was not read stays 0.
void ParseFloatList(std::string_view text, float* out, int count);
// printf's "%f" of the value (six decimals), never cut however wide.
std::string FixedText(float value);
// FixedText of each of `count` values, joined by ";".
std::string FixedListText(const float* values, int count);

}  // namespace config

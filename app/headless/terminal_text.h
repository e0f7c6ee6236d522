// Page HTML as the terminal shows it: markup removed, the common entities decoded, white space
// collapsed, control bytes dropped. Pure functions; survive any bytes.
#pragma once

#include <string>
#include <string_view>

namespace app::headless {

std::string PlainText(std::string_view html);

// The first number in a text ("42%" -> 42), or -1 when there is none.
int FirstNumber(std::string_view text);

// A bar of `width` cells for a percentage (clamped to 0..100): "#####-----".
std::string TextBar(int percent, int width);

// "1.5 MB/s"-style rate and "1:05"-style time left.
std::string ByteRate(double bytesPerSecond);
std::string TimeLeft(double seconds);

}  // namespace app::headless

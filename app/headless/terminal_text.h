// Page HTML as the terminal shows it. Pure functions; survive any bytes.
#pragma once

#include <string>
#include <string_view>

namespace app::headless {

// The text a browser would show for `html`, on one line: tags dropped (inline ones such as <b>
// and <span> without a break, others as a blank), comments and the content of <script> and
// <style> left out, character references decoded to UTF-8 (numeric ones, and the named ones
// pages use in running text; an unknown name stays as written), white space collapsed, control
// characters dropped.
std::string PlainText(std::string_view html);

// The first number in a text ("42%" -> 42), or -1 when there is none.
int FirstNumber(std::string_view text);

// A bar of `width` cells for a percentage (clamped to 0..100): "#####-----".
std::string TextBar(int percent, int width);

// "1.5 MB/s"-style rate and "1:05"-style time left.
std::string ByteRate(double bytesPerSecond);
std::string TimeLeft(double seconds);

}  // namespace app::headless

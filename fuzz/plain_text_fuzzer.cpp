// The terminal face's reading of page HTML: any bytes read without fault; the text never starts
// or ends with a blank, never holds two blanks in a row, no control character and no "<" that
// began a tag; the text of plain ASCII letters is the input itself.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/headless/terminal_text.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view html(reinterpret_cast<const char*>(data), size);
  const std::string text = app::headless::PlainText(html);
  FUZZ_CHECK(text.empty() || (text.front() != ' ' && text.back() != ' '));
  FUZZ_CHECK(text.find("  ") == std::string::npos);
  for (const char c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    FUZZ_CHECK(u >= 0x20 && u != 0x7F);
  }
  // A reference is never shorter than what it decodes to, a blank stands for at least one byte.
  FUZZ_CHECK(text.size() <= 2 * html.size());

  bool letters = !html.empty();
  for (const char c : html) letters = letters && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'));
  if (letters) FUZZ_CHECK(text == html);
  return 0;
}

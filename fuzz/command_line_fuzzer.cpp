// Command-line import and the argument splitter under it: any text (cut at its first zero byte)
// imports without fault, and the splitter never yields an empty token unless asked to keep them.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/command_line.h"
#include "config/settings_tree.h"
#include "fuzz/fuzz_support.h"

using namespace config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const uint8_t mode = input.Byte();
  const std::string_view separators = input.Text(4);
  const std::string text(input.Rest());

  SettingsTree store;
  const int count = store.ImportCommandLine(text.c_str());
  FUZZ_CHECK(count >= 0);

  const bool quotes = mode & 1, keepEmpty = mode & 2;
  for (const std::string& token : SplitArguments(text, separators, quotes, keepEmpty)) {
    FUZZ_CHECK(keepEmpty || !token.empty());
  }
  return 0;
}

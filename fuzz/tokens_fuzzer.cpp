// The token splitter of replies, forms and page values: any bytes and delimiters split without
// fault, no token is empty, and appending keeps what the list held.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "patch/tokens.h"

using namespace patch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const std::string_view delimiters = input.Text(4);
  const std::string_view text = input.Rest();

  std::vector<std::string> tokens = SplitTokens(text, delimiters);
  size_t total = 0;
  for (const std::string& token : tokens) {
    FUZZ_CHECK(!token.empty());
    total += token.size();
  }
  FUZZ_CHECK(total <= text.size());

  std::vector<std::string> appended{"kept"};
  SplitTokens(text, delimiters, appended);
  FUZZ_CHECK(appended.size() == tokens.size() + 1 && appended.front() == "kept");
  return 0;
}

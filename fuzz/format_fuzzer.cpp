// The formatter with a hostile format: the input gives the limit, up to four typed arguments and
// then the format. Whatever the format asks for, only the given arguments are read and the
// result stays within the limit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/format.h"
#include "fuzz/fuzz_support.h"

using namespace config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const size_t limits[] = {0, 1, 16, kVersionTextLimit, kStatusTextLimit, kLongTextLimit};
  const size_t maxChars = limits[input.Byte() % std::size(limits)];

  const int count = input.Byte() % 5;
  std::vector<std::string> texts;  // the arguments' texts must outlive the call
  texts.reserve(4);
  std::vector<FormatArg> args;
  for (int i = 0; i < count; ++i) {
    const uint8_t kind = input.Byte() % 4;
    const uint64_t bits = uint64_t(input.U32()) << 32 | input.U32();
    if (kind == 0) {
      args.emplace_back(static_cast<long long>(bits));
    } else if (kind == 1) {
      args.emplace_back(static_cast<unsigned long long>(bits));
    } else if (kind == 2) {
      double real;
      std::memcpy(&real, &bits, sizeof real);  // NaN, infinities and denormals included
      args.emplace_back(real);
    } else {
      texts.emplace_back(input.Text(64));
      args.emplace_back(texts.back());
    }
  }
  const std::string result =
      FormatText(maxChars, input.Rest(), FormatArgs(args.data(), args.size()));
  FUZZ_CHECK(result.size() <= maxChars);
  return 0;
}

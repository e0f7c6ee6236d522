// The appended configuration block of the launcher's own executable (ELF or PE32 headers from
// the input). Reading never faults; a block written behind a valid image reads back whole, and
// a refused write leaves the file unchanged.
#include <cstddef>
#include <cstdint>
#include <string>

#include "config/executable_block.h"
#include "fuzz/fuzz_support.h"
#include "platform/env.h"
#include "platform/files.h"

using namespace config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const std::string block(input.Text(32));
  const std::string image(input.Rest());
  const std::string path = fuzz::ScratchFolder() + "/launcher.exe";
  if (!platform::WriteFile(path, image)) return 0;

  const std::optional<uint64_t> end = FindImageEnd(path);
  std::string appended;
  if (ReadAppendedBlock(path, appended)) {
    FUZZ_CHECK(end && *end < image.size() && appended == image.substr(*end));
  }

  std::string error;
  if (!WriteAppendedBlock(platform::Env::Default(), path, block, error)) {
    std::string now;
    FUZZ_CHECK(platform::ReadFile(path, now) && now == image);
    return 0;
  }
  FUZZ_CHECK(end.has_value());
  std::string back;
  const bool found = ReadAppendedBlock(path, back);
  FUZZ_CHECK(found == !block.empty());
  if (found) FUZZ_CHECK(back == block);
  return 0;
}

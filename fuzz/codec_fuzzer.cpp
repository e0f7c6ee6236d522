// The four codecs of encoded settings files. The first byte picks the codec, the next holds the
// length of the magic (the magic then follows), then a 32-bit value; the rest is the payload.
// Decoding any payload must not fault, and encoding it must decode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "config/codec.h"
#include "fuzz/fuzz_support.h"

using namespace config;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const int id = input.Byte() % 4;
  std::string_view magic = input.Text(9);
  const uint32_t value = input.U32();
  const std::string_view payload = input.Rest();
  const auto* bytes = reinterpret_cast<const uint8_t*>(payload.data());
  const Codec::CodecImpl& codec = Codec::GetCodec(id);

  std::vector<uint8_t> decoded;
  codec.Decode(magic, value, bytes, payload.size(), decoded);

  std::vector<uint8_t> encoded;
  if (!codec.Encode(magic, value, bytes, payload.size(), encoded)) {
    // Only an unusable magic is refused.
    FUZZ_CHECK(magic.size() > 8);
    return 0;
  }
  std::vector<uint8_t> back;
  FUZZ_CHECK(codec.Decode(magic, value, encoded.data(), encoded.size(), back));
  FUZZ_CHECK(back == std::vector<uint8_t>(bytes, bytes + payload.size()));
  return 0;
}

// Compressed blocks (archive entries, packed downloads, compressed check lists): any bytes
// decompress or are refused without fault, into buffers of any capacity; a block that
// decompresses yields exactly its announced size; and any payload compresses and comes back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "storage/compressed_block.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const uint32_t limit = input.U32() % (1u << 20);
  const size_t capacity = input.U32() % (1u << 16);
  const std::string_view rest = input.Rest();
  const auto* bytes = reinterpret_cast<const uint8_t*>(rest.data());

  std::string out;
  if (storage::DecompressBlockTo(bytes, rest.size(), out, limit)) {
    FUZZ_CHECK(storage::HasBlockHeader(bytes, rest.size()));
    FUZZ_CHECK(out.size() == storage::BlockUncompressedSize(bytes, rest.size()));
    FUZZ_CHECK(out.size() <= limit);
  } else {
    FUZZ_CHECK(out.empty());
  }

  // A buffer of exactly `capacity` bytes: ASan sees any write past it.
  std::vector<uint8_t> room(capacity);
  if (storage::DecompressBlock(bytes, rest.size(), room.data(), room.size())) {
    FUZZ_CHECK(storage::BlockUncompressedSize(bytes, rest.size()) <= capacity);
  }

  const std::string block = storage::CompressBlock(rest);
  FUZZ_CHECK(
      storage::IsPlausibleBlock(reinterpret_cast<const uint8_t*>(block.data()), block.size()));
  std::string back;
  if (rest.empty()) return 0;  // no block of nothing decompresses (it needs a stream byte)
  FUZZ_CHECK(storage::DecompressBlockTo(reinterpret_cast<const uint8_t*>(block.data()),
                                        block.size(), back));
  FUZZ_CHECK(back == rest);
  return 0;
}

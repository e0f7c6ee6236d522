// Codecs of encoded settings files: a caller-chosen magic (1 to 8 bytes) and 32-bit value head
// the output, followed by the data stored as it is (id 0), zlib-compressed with 32-bit lengths
// (id 1) or 64-bit lengths (id 2), or compressed and then scrambled (id 3).
//
// Contract: codecs are stateless process-wide objects; every operation is thread-safe and never
// throws. Encode and Decode replace `output` on success and return false on any failure, leaving
// `output` empty or unchanged. Decoders survive any bytes: lengths read from the data are checked
// against the data before anything is allocated. Settings files use id 3 with "EV" and 0x30000.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace config {

class Codec {
 public:
  class CodecImpl {
   public:
    virtual ~CodecImpl() = default;
    virtual int GetType() const = 0;
    virtual bool Encode(std::string_view magic, uint32_t value, const uint8_t* data, size_t length,
                        std::vector<uint8_t>& output) const = 0;
    virtual bool Decode(std::string_view magic, uint32_t value, const uint8_t* data, size_t length,
                        std::vector<uint8_t>& output) const = 0;
  };

  class PlainCodec;
  class ZlibCodec;
  class Zlib64Codec;
  class ZlibCipherCodec;

  // The codec of that id; an unknown id gives PlainCodec (id 0).
  static const CodecImpl& GetCodec(int id);
};

class Codec::PlainCodec : public Codec::CodecImpl {
 public:
  int GetType() const override { return 0; }
  bool Encode(std::string_view magic, uint32_t value, const uint8_t* data, size_t length,
              std::vector<uint8_t>& output) const override;
  bool Decode(std::string_view magic, uint32_t value, const uint8_t* data, size_t length,
              std::vector<uint8_t>& output) const override;
};

class Codec::ZlibCodec : public Codec::CodecImpl {
 public:
  int GetType() const override { return 1; }
  bool Encode(std::string_view magic, uint32_t value, const uint8_t* data, size_t length,
              std::vector<uint8_t>& output) const override;
  bool Decode(std::string_view magic, uint32_t value, const uint8_t* data, size_t length,
              std::vector<uint8_t>& output) const override;
};

class Codec::Zlib64Codec : public Codec::CodecImpl {
 public:
  int GetType() const override { return 2; }
  bool Encode(std::string_view magic, uint32_t value, const uint8_t* data, size_t length,
              std::vector<uint8_t>& output) const override;
  bool Decode(std::string_view magic, uint32_t value, const uint8_t* data, size_t length,
              std::vector<uint8_t>& output) const override;
};

class Codec::ZlibCipherCodec : public Codec::CodecImpl {
 public:
  int GetType() const override { return 3; }
  bool Encode(std::string_view magic, uint32_t value, const uint8_t* data, size_t length,
              std::vector<uint8_t>& output) const override;
  bool Decode(std::string_view magic, uint32_t value, const uint8_t* data, size_t length,
              std::vector<uint8_t>& output) const override;
};

// Building blocks of the scrambling codec, exposed for tests and tools.
namespace scramble {

// The step for a block of c bytes whose raw step (before the fallback and coprime rules) is `raw`.
uint32_t AdjustStep(int64_t raw, uint32_t c);
// Scrambles the zlib stream `s` of an input of n bytes into a block (empty for an empty stream).
std::vector<uint8_t> ScrambleBlock(const std::vector<uint8_t>& s, uint32_t n);
// Reverses ScrambleBlock; false for blocks of 2 to 9 bytes.
bool UnscrambleBlock(const uint8_t* block, size_t length, std::vector<uint8_t>& s, uint32_t& n);

}  // namespace scramble

}  // namespace config

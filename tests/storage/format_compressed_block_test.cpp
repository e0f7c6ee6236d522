/*
 * Checks the compressed block format: a thirteen-byte header of five magic bytes, the content size
 * and the stream length (both little-endian 32-bit numbers), followed by a zlib stream. Blocks are
 * compared with Python's zlib in both directions. The buffer form is held to its capacity, and
 * damaged or hostile blocks and every truncation are refused. The streamed inflate is driven
 * through a source and a sink that move bytes in small pieces, so its answers and failure kinds
 * can be matched against the one-shot functions whatever the split.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "storage/compressed_block.h"
#include "tests/storage/format_test_support.h"

using namespace storage;
using format_test::RunPython;
using format_test::SampleBytes;
using format_test::Slurp;
using format_test::Spill;

namespace {

// Views a string's bytes as unsigned for the block functions; the pointer is valid only as long as
// the string is alive and unchanged.
const uint8_t* U8(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Builds a header by hand: the magic, then each size byte by byte, lowest byte first, so
// Header(42, 0) is thirteen bytes.
std::string Header(uint32_t uncompressed, uint32_t stream) {
  std::string h(reinterpret_cast<const char*>(kBlockMagic), 5);
  for (uint32_t v : {uncompressed, stream})
    for (int i = 0; i < 4; ++i) h.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return h;
}

// Covers the empty content, one byte, a small block and a megabyte; the sample seed for each is 7
// plus its position in this list.
const std::vector<size_t> kPythonSizes = {0, 1, 100, 1000000};

}  // namespace

// Blocks made here carry exactly zlib.compress(data, 6) of Python behind a correct header, and
// blocks Python makes decompress here.
TEST(FormatCompressedBlock, MatchesPythonZlibBothWays) {
  // Skips rather than fails where no Python can be run.
  if (!format_test::kPythonReachable) GTEST_SKIP() << format_test::kWhyNoPython;
  TempDir dir;
  for (size_t i = 0; i < kPythonSizes.size(); ++i)
    Spill(dir / ("in" + std::to_string(i)), SampleBytes(kPythonSizes[i], 7 + i));
  // The script writes the raw zlib stream and also a complete block with the same header layout as
  // Header, so each side can be checked against the other.
  ASSERT_EQ(0, RunPython(dir, R"(
import struct, zlib
for i in range(4):
    data = open('in%d' % i, 'rb').read()
    z = zlib.compress(data, 6)
    open('z%d' % i, 'wb').write(z)
    open('block%d' % i, 'wb').write(b'\x00\x51\x3f\x99\x1a' + struct.pack('<II', len(data), len(z)) + z)
)"));
  for (size_t i = 0; i < kPythonSizes.size(); ++i) {
    SCOPED_TRACE(kPythonSizes[i]);
    const std::string data = Slurp(dir / ("in" + std::to_string(i)));
    ASSERT_EQ(kPythonSizes[i], data.size());
    const std::string zlibStream = Slurp(dir / ("z" + std::to_string(i)));

    const std::string block = CompressBlock(data);
    // Level 6 output must match byte for byte, so the block is exactly the header plus Python's
    // stream.
    ASSERT_EQ(block.size(), zlibStream.size() + kBlockHeaderSize);
    EXPECT_EQ(Header(static_cast<uint32_t>(data.size()), static_cast<uint32_t>(zlibStream.size())),
              block.substr(0, kBlockHeaderSize));
    EXPECT_TRUE(block.substr(kBlockHeaderSize) == zlibStream) << "stream differs from Python's";

    const std::string pythonBlock = Slurp(dir / ("block" + std::to_string(i)));
    // The size comes from the header alone, before anything is decompressed.
    EXPECT_EQ(data.size(), BlockUncompressedSize(U8(pythonBlock), pythonBlock.size()));
    std::string out;
    ASSERT_TRUE(DecompressBlockTo(U8(pythonBlock), pythonBlock.size(), out));
    EXPECT_TRUE(out == data);
  }
}

TEST(FormatCompressedBlock, BufferFormRespectsCapacity) {
  const std::string data = SampleBytes(5000, 3);
  // For 5000 bytes the bound is 5000 + 1 + 0 + 26 = 5027.
  std::vector<uint8_t> room(CompressBlockBound(data.size()));
  EXPECT_EQ(data.size() + data.size() / 4096 + data.size() / 16384 + 26, room.size());
  const size_t length = CompressBlock(U8(data), data.size(), room.data(), room.size());
  ASSERT_GT(length, kBlockHeaderSize);
  // The buffer form writes exactly the bytes the string form returns.
  EXPECT_TRUE(std::string(reinterpret_cast<char*>(room.data()), length) == CompressBlock(data));

  // Too little room: failure, never a write past the capacity (the sanitizer watches).
  EXPECT_EQ(0u, CompressBlock(U8(data), data.size(), room.data(), 13));
  std::vector<uint8_t> tight(40);
  // Forty bytes leave twenty-seven for the stream of 5000 sample bytes, which the test expects to
  // be too few.
  EXPECT_EQ(0u, CompressBlock(U8(data), data.size(), tight.data(), tight.size()));

  std::vector<uint8_t> out(data.size());
  ASSERT_TRUE(DecompressBlock(room.data(), length, out.data(), out.size()));
  EXPECT_EQ(0, std::memcmp(out.data(), data.data(), data.size()));
  // A buffer one byte shorter than the content is refused.
  EXPECT_FALSE(DecompressBlock(room.data(), length, out.data(), out.size() - 1));
}

// Blocks that must be refused, whatever they announce.
TEST(FormatCompressedBlock, RefusesHostileBlocks) {
  const std::string data = SampleBytes(20000, 9);
  const std::string good = CompressBlock(data);
  // The bare stream and its length are used to forge headers in front of a valid stream.
  const std::string stream = good.substr(kBlockHeaderSize);
  const uint32_t n = static_cast<uint32_t>(data.size());
  const uint32_t z = static_cast<uint32_t>(stream.size());

  struct Case {
    const char* what;
    std::string block;
  };
  std::string badMagic = good;
  // Flips one bit in the third magic byte.
  badMagic[2] ^= 1;
  std::string flipped = good;
  // Flips a byte in the middle of the stream while the header stays valid.
  flipped[kBlockHeaderSize + stream.size() / 2] ^= 0x55;
  const std::vector<Case> cases = {
      {"absurd announced size", Header(0xFFFFFFFFu, z) + stream},
      {"announced size beyond deflate's ratio", Header(z * 1100u, z) + stream},
      {"announced size too small", Header(n - 1, z) + stream},
      {"announced size too large", Header(n + 1, z) + stream},
      {"truncated stream", good.substr(0, good.size() - 7)},
      {"stream cut to two bytes", good.substr(0, kBlockHeaderSize + 2)},
      {"header only", good.substr(0, kBlockHeaderSize)},
      {"garbage behind the header", Header(n, z) + SampleBytes(stream.size(), 99)},
      {"flipped byte inside the stream", flipped},
      {"wrong magic", badMagic},
      {"twelve bytes", good.substr(0, 12)},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starting with a non-empty string shows that a refused block leaves the output empty.
    std::string out = "untouched";
    EXPECT_FALSE(DecompressBlockTo(U8(c.block), c.block.size(), out));
    EXPECT_TRUE(out.empty());
    // The room is larger than the content, so a refusal here comes from the block and not from the
    // capacity.
    std::vector<uint8_t> room(n + 16);
    EXPECT_FALSE(DecompressBlock(U8(c.block), c.block.size(), room.data(), room.size()));
  }
  // A caller's limit refuses a plausible block before any allocation.
  std::string out;
  // The limit is inclusive: one byte below the announced size is refused, exactly the size passes.
  EXPECT_FALSE(DecompressBlockTo(U8(good), good.size(), out, n - 1));
  EXPECT_TRUE(DecompressBlockTo(U8(good), good.size(), out, n));
}

TEST(FormatCompressedBlock, EveryTruncationFails) {
  const std::string data = SampleBytes(3000, 5);
  const std::string block = CompressBlock(data);
  std::vector<uint8_t> room(data.size());
  // Every prefix from empty up to one byte short of the block, the bare header among them, must
  // fail; the room fits the content exactly, so only the cut decides.
  for (size_t length = 0; length < block.size(); ++length) {
    ASSERT_FALSE(DecompressBlock(U8(block), length, room.data(), room.size())) << length;
  }
  // The whole block still decompresses, so the failures above come from the cuts alone.
  EXPECT_TRUE(DecompressBlock(U8(block), block.size(), room.data(), room.size()));
}

TEST(FormatCompressedBlock, HeaderEdges) {
  // Thirteen bytes with the magic: a size is reported, but there is nothing to decompress.
  const std::string thirteen = Header(42, 0);
  // The size is read from the header although the stream length field says zero and nothing
  // follows.
  EXPECT_EQ(42u, BlockUncompressedSize(U8(thirteen), thirteen.size()));
  std::vector<uint8_t> room(64);
  EXPECT_FALSE(DecompressBlock(U8(thirteen), thirteen.size(), room.data(), room.size()));
  // Twelve bytes starting with the magic are no block.
  EXPECT_FALSE(HasBlockHeader(U8(thirteen), 12));
  // Twelve bytes with the magic make an incomplete header, so no size is reported.
  EXPECT_EQ(0u, BlockUncompressedSize(U8(thirteen), 12));
  // The stream length field is not consulted.
  const std::string data = SampleBytes(700, 1);
  std::string block = CompressBlock(data);
  // Bytes 9 to 12 are the stream length field; overwriting its first and last bytes gives a wrong
  // length, which decompression ignores.
  block[9] = 0x7F;
  block[12] = 0x01;
  std::string out;
  EXPECT_TRUE(DecompressBlockTo(U8(block), block.size(), out));
  EXPECT_TRUE(out == data);
}

namespace {

// Hands out the block in pieces of at most `piece` bytes; fails after `failAfter` bytes.
class PieceSource : public BlockSource {
 public:
  // bytes_ is held by reference, so the string must outlive the source; by default failAfter never
  // triggers.
  PieceSource(const std::string& bytes, size_t piece, size_t failAfter = SIZE_MAX)
      : bytes_(bytes), piece_(piece), failAfter_(failAfter) {}
  const uint8_t* Next(size_t want, size_t& got) override {
    // A piece is bounded by the request, the piece size and what remains; at the end nothing
    // remains and nullptr is returned.
    got = std::min({want, piece_, bytes_.size() - at_});
    // A piece that would pass failAfter is withheld whole, so failure comes at a piece boundary
    // with at most failAfter bytes handed out; with failAfter 6 and one-byte pieces the source
    // fails inside the thirteen-byte header.
    if (at_ + got > failAfter_) got = 0;
    if (got == 0) return nullptr;
    const uint8_t* p = U8(bytes_) + at_;
    at_ += got;
    // Records the largest piece handed out, for the window bound checked after each run.
    largest_ = std::max(largest_, got);
    return p;
  }
  size_t largest_ = 0;

 private:
  const std::string& bytes_;
  size_t piece_, failAfter_, at_ = 0;
};

// Collects the content through rooms of at most `room` bytes; refuses after `refuseAfter`.
class PieceSink : public BlockSink {
 public:
  explicit PieceSink(size_t room, size_t refuseAfter = SIZE_MAX)
      : room_(room), refuseAfter_(refuseAfter) {}
  // Each call replaces the window with a fresh zeroed one of at most room_ bytes, so Filled must
  // come before the next Room.
  uint8_t* Room(size_t want, size_t& room) override {
    room = std::min(want, room_);
    window_.assign(room, '\0');
    return reinterpret_cast<uint8_t*>(window_.data());
  }
  bool Filled(size_t count) override {
    // Refuses once the total would pass refuseAfter; with 100000 the 300000-byte mixed content
    // cannot be finished.
    if (out_.size() + count > refuseAfter_) return false;
    // Only the first count bytes of the window are kept.
    out_.append(window_, 0, count);
    largest_ = std::max(largest_, count);
    return true;
  }
  std::string out_;
  size_t largest_ = 0;

 private:
  size_t room_, refuseAfter_;
  std::string window_;
};

}  // namespace

// The streamed inflate gives the one-shot answers whatever the piece sizes, and tells the
// failures apart: the applier reports each as a damaged download, a source failure as a read.
TEST(FormatCompressedBlock, StreamedInflateInPieces) {
  // Zeros: the last input byte read expands past several windows.
  const std::string zeros(3 * kInflateWindow + 5, '\0');
  const std::string mixed = SampleBytes(300000, 4);
  const std::string goodZeros = CompressBlock(zeros);
  const std::string goodMixed = CompressBlock(mixed);
  const std::string stream = goodMixed.substr(kBlockHeaderSize);
  const uint32_t n = static_cast<uint32_t>(mixed.size());
  const uint32_t z = static_cast<uint32_t>(stream.size());
  std::string flipped = goodMixed;
  flipped[kBlockHeaderSize + stream.size() / 2] ^= 0x55;
  struct Case {
    const char* what;
    std::string block;
    const std::string* content;  // expected on success
    InflateResult result;
    InflateLimits limits;
    // Passed to PieceSource and PieceSink; SIZE_MAX means they never fail.
    size_t failReadAfter;
    size_t refuseAfter;
  } cases[] = {
      {"zeros", goodZeros, &zeros, InflateResult::kOk, {}, SIZE_MAX, SIZE_MAX},
      {"mixed", goodMixed, &mixed, InflateResult::kOk, {}, SIZE_MAX, SIZE_MAX},
      {"bytes after the stream",
       goodMixed + "tail",
       &mixed,
       InflateResult::kOk,
       {},
       SIZE_MAX,
       SIZE_MAX},
      {"empty content", CompressBlock(""), nullptr, InflateResult::kOk, {}, SIZE_MAX, SIZE_MAX},
      {"no magic",
       "plain bytes, no header",
       nullptr,
       InflateResult::kNotABlock,
       {},
       SIZE_MAX,
       SIZE_MAX},
      {"header only",
       goodMixed.substr(0, kBlockHeaderSize),
       nullptr,
       InflateResult::kNotABlock,
       {},
       SIZE_MAX,
       SIZE_MAX},
      {"implausible",
       Header(z * 1100u, z) + stream,
       nullptr,
       InflateResult::kImplausible,
       {},
       SIZE_MAX,
       SIZE_MAX},
      {"over the limit",
       goodMixed,
       nullptr,
       InflateResult::kTooLarge,
       {n - 1, true},
       SIZE_MAX,
       SIZE_MAX},
      {"truncated",
       goodMixed.substr(0, goodMixed.size() - 9),
       nullptr,
       InflateResult::kDamaged,
       {},
       SIZE_MAX,
       SIZE_MAX},
      {"flipped byte", flipped, nullptr, InflateResult::kDamaged, {}, SIZE_MAX, SIZE_MAX},
      {"announces one less",
       Header(n - 1, z) + stream,
       nullptr,
       InflateResult::kSizeMismatch,
       {},
       SIZE_MAX,
       SIZE_MAX},
      {"announces one more",
       Header(n + 1, z) + stream,
       nullptr,
       InflateResult::kSizeMismatch,
       {},
       SIZE_MAX,
       SIZE_MAX},
      {"source fails", goodMixed, nullptr, InflateResult::kReadFailed, {}, 5000, SIZE_MAX},
      {"source fails in the header",
       goodMixed,
       nullptr,
       InflateResult::kReadFailed,
       {},
       6,
       SIZE_MAX},
      {"sink refuses", goodMixed, nullptr, InflateResult::kWriteFailed, {}, SIZE_MAX, 100000},
  };
  for (const Case& c : cases) {
    // Tries one-byte pieces, an odd size of 4093 and pieces four windows wide, against rooms
    // smaller and larger than a window, so each case runs six times.
    for (size_t piece : {size_t{1}, size_t{4093}, kInflateWindow * 4}) {
      for (size_t room : {size_t{1000}, kInflateWindow * 4}) {
        SCOPED_TRACE(std::string(c.what) + " piece " + std::to_string(piece) + " room " +
                     std::to_string(room));
        PieceSource source(c.block, piece, c.failReadAfter);
        PieceSink sink(room, c.refuseAfter);
        // The same result is required for every split of input and output.
        ASSERT_EQ(InflateBlock(source, c.block.size(), sink, c.limits), c.result);
        if (c.result == InflateResult::kOk) {
          EXPECT_TRUE(sink.out_ == (c.content ? *c.content : std::string()));
          // Bounded pieces: never more than one window in or out at once.
          EXPECT_LE(source.largest_, kInflateWindow);
          EXPECT_LE(sink.largest_, kInflateWindow);
        }
        // The sink never receives more than the block announces.
        EXPECT_LE(sink.out_.size(), BlockUncompressedSize(U8(c.block), c.block.size()));
        // Nothing is asked of the sink for a block refused by its header.
        if (c.result == InflateResult::kNotABlock || c.result == InflateResult::kImplausible ||
            c.result == InflateResult::kTooLarge) {
          EXPECT_TRUE(sink.out_.empty());
        }
      }
    }
  }
}

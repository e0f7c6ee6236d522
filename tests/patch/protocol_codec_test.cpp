// Request bytes, reply numbers and the check-list reply decoder.
#include <gtest/gtest.h>

#include "patch/protocol.h"
#include "storage/compressed_block.h"
#include "tests/patch/scanner_test_support.h"

using namespace patch;

using scanner_test::Le32;

// Each request ends differently: a query ends with two LFs, check_list with one, and file_info
// writes every name followed by a colon. A file_info with no names builds an empty string, so
// there is nothing to send.
TEST(ProtocolRequests, BytesOfTheThreeRequests) {
  EXPECT_EQ(BuildQueryRequest("DEMO_TOOLS", 3), "QUERY DEMO_TOOLS 3\n\n");
  EXPECT_EQ(BuildQueryRequest("DEMO", -1), "QUERY DEMO -1\n\n");
  EXPECT_EQ(BuildCheckListRequest("DEMO", 12), "check_list DEMO 12\n");
  EXPECT_EQ(BuildFileInfoRequest("DEMO", {"data/a.bin", "b"}), "file_info DEMO data/a.bin:b:\n");
  EXPECT_EQ(BuildFileInfoRequest("DEMO", {}), "");
}

// The cut counts everything after "QUERY " or "check_list ". For a 300-character name, "QUERY "
// plus 255 'N' is kept, and then the one closing LF is appended.
TEST(ProtocolRequests, LongNamesAreCutLikeTheFixedArea) {
  const std::string name(300, 'N');
  // The query's head keeps 255 characters: its first LF falls off, the final LF stays.
  EXPECT_EQ(BuildQueryRequest(name, 7), "QUERY " + name.substr(0, 255) + "\n");
  // check_list has only one LF, so after the same 255-character cut its request looks like the
  // query's cut form.
  EXPECT_EQ(BuildCheckListRequest(name, 7), "check_list " + name.substr(0, 255) + "\n");
  // 252 + " 7\n" is exactly 255 characters and keeps both LFs.
  const std::string fits(252, 'F');
  // 252 'F' plus " 7\n" is exactly 255 characters, so nothing is cut and the closing LF follows.
  EXPECT_EQ(BuildQueryRequest(fits, 7), "QUERY " + fits + " 7\n\n");
}

// The parser skips leading blanks and tabs and takes an optional sign. It reads digits up to the
// first non-digit and gives 0 when there is none. Values outside int32 clamp to the nearest limit,
// so "2147483648" gives 2147483647 instead of wrapping.
TEST(ProtocolNumbers, DecimalTextLikeTheRunTimeButSaturating) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {
      {"512", 512},
      {"  42", 42},
      {"\t-7", -7},
      {"+9", 9},
      {"12abc", 12},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"2147483647", 2147483647},
      {"2147483648", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"-99999999999999999999", -2147483647 - 1},
      {"99999999999999999999", 2147483647},
  };
  // Streaming the text makes a failure name the input that caused it.
  for (const auto& c : cases) EXPECT_EQ(ParseReplyInt(c.text), c.value) << c.text;
}

namespace {

// The reply header is Le32 of the version followed by Le32 of the chunk size, in that order.
std::string Header(int32_t version, int32_t chunk) { return Le32(version) + Le32(chunk); }

// This helper makes the compressed form of a chunk, so each case can be sent both plain and
// compressed.
std::string Block(const std::string& text) { return storage::CompressBlock(text); }

}  // namespace

// Each case feeds one whole reply to a fresh reader that expects version 12, then checks the
// result and the decoded text.
TEST(ProtocolCheckList, DecodesWholeReplies) {
  const std::string lines = "data/a.bin:00001F3C:512\nb:0000000A:1\n";
  const std::string block = Block(lines);
  ASSERT_FALSE(block.empty());
  std::string bad = block;
  // Flipping bits near the end corrupts the compressed stream, but the chunk keeps its length.
  bad[bad.size() - 3] ^= 0x55;  // breaks the zlib stream
  // The leading zero byte makes this chunk's plain text empty. With a result of Done, a 12-byte
  // chunk is read as plain text, while the 13-byte prefix case below is already taken as
  // compressed.
  std::string fakeSignature = std::string("\x00\x51\x3F\x99\x1A", 5) + "1234567";  // 12 bytes
  // Lists at and just beyond the bounds, each sent plain and compressed.
  std::string atBound;
  // atBound holds exactly kMaxListLines lines, and beyond holds one more, to test both sides of
  // the line bound.
  for (size_t i = 0; i < kMaxListLines; ++i) atBound += "a\n";
  const std::string beyond = atBound + "a\n";
  const std::string atBoundBlock = scanner_test::RepeatedBlock("a\n", kMaxListLines);
  const std::string beyondBlock = scanner_test::RepeatedBlock("a\n", kMaxListLines + 1);
  // tooLong is one byte over kMaxListBytes as plain text, and hugeBlock decompresses to that same
  // size.
  const std::string tooLong(kMaxListBytes + 1, 'a');
  const std::string hugeBlock = scanner_test::RepeatedBlock("a", kMaxListBytes + 1);

  using R = CheckListReader::Result;
  // Per the cases below, a plain chunk's text stops at its first zero byte but keeps bytes fed
  // past the announced size. A version mismatch is decided before the chunk size is checked.
  const struct {
    const char* name;
    std::string bytes;
    R result;
    std::string text;
  } cases[] = {
      {"plain", Header(12, int32_t(lines.size())) + lines, R::Done, lines},
      {"plain with bytes beyond the chunk", Header(12, 4) + "abcdefg", R::Done, "abcdefg"},
      {"plain cut at a zero byte", Header(12, 6) + std::string("ab\0cd\n", 6), R::Done, "ab"},
      {"compressed", Header(12, int32_t(block.size())) + block, R::Done, lines},
      {"another version", Header(11, 4) + "abcd", R::VersionMismatch, ""},
      {"chunk size 0", Header(12, 0), R::BadChunkSize, ""},
      {"negative chunk size", Header(12, -5), R::BadChunkSize, ""},
      {"chunk size beyond any list", Header(12, kMaxCheckListChunk + 1), R::TooLarge, ""},
      {"broken compressed block", Header(12, int32_t(bad.size())) + bad, R::UncompressFailed, ""},
      {"bare 13-byte block", Header(12, 13) + block.substr(0, 13), R::UncompressFailed, ""},
      {"12-byte chunk with the signature is text", Header(12, 12) + fakeSignature, R::Done, ""},
      {"plain lines up to the bound", Header(12, int32_t(atBound.size())) + atBound, R::Done,
       atBound},
      {"plain line beyond the bound", Header(12, int32_t(beyond.size())) + beyond, R::TooLarge, ""},
      {"block lines up to the bound", Header(12, int32_t(atBoundBlock.size())) + atBoundBlock,
       R::Done, atBound},
      {"block line beyond the bound", Header(12, int32_t(beyondBlock.size())) + beyondBlock,
       R::TooLarge, ""},
      {"block announcing more bytes than the bound",
       Header(12, int32_t(hugeBlock.size())) + hugeBlock, R::TooLarge, ""},
      {"plain bytes beyond the bound", Header(12, int32_t(tooLong.size())) + tooLong, R::TooLarge,
       ""},
      {"version only", Le32(12), R::NeedMore, ""},
      {"chunk not complete", Header(12, 10) + "abc", R::NeedMore, ""},
  };
  // A new reader for each case keeps one case's state from reaching the next.
  for (const auto& c : cases) {
    CheckListReader reader(12);
    EXPECT_EQ(reader.Feed(c.bytes.data(), c.bytes.size()), c.result) << c.name;
    EXPECT_EQ(reader.text(), c.text) << c.name;
  }
}

// The reply is fed one byte at a time, in both plain and compressed forms. The reader must answer
// NeedMore until the very last byte and then give the same text as a single feed.
TEST(ProtocolCheckList, ByteByByteGivesTheSameText) {
  const std::string lines = "x:00000001:1\n";
  for (const std::string& chunk : {lines, Block(lines)}) {
    const std::string reply = Header(3, int32_t(chunk.size())) + chunk;
    CheckListReader reader(3);
    CheckListReader::Result result = CheckListReader::Result::NeedMore;
    for (size_t i = 0; i < reply.size(); ++i) {
      // Checking before each feed proves that Done could only come from the final byte.
      ASSERT_EQ(result, CheckListReader::Result::NeedMore) << "done early at byte " << i;
      result = reader.Feed(&reply[i], 1);
    }
    EXPECT_EQ(result, CheckListReader::Result::Done);
    EXPECT_EQ(reader.text(), lines);
  }
}

// After a failure, the reader still reports the raw header values it received: version 13 against
// the expected 12, and a chunk size of -1.
TEST(ProtocolCheckList, ReportsWhatTheServerSent) {
  CheckListReader other(12);
  const std::string reply = Header(13, 1);
  EXPECT_EQ(other.Feed(reply.data(), reply.size()), CheckListReader::Result::VersionMismatch);
  EXPECT_EQ(other.receivedVersion(), 13);
  // A decided reader keeps its answer.
  EXPECT_EQ(other.Feed("x", 1), CheckListReader::Result::VersionMismatch);

  CheckListReader bad(12);
  const std::string chunk = Header(12, -1);
  EXPECT_EQ(bad.Feed(chunk.data(), chunk.size()), CheckListReader::Result::BadChunkSize);
  EXPECT_EQ(bad.chunkSize(), -1);
}

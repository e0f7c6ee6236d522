// Stream defaults and FileStream over real files.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <windows.h>
#endif

#include "storage/stream.h"
#include "tests/storage/archive_test_support.h"

using namespace storage;

namespace {

using archive_test::Spill;

// A Stream over a string, so that the base class's defaults can be seen at work.
class StringStream : public Stream {
 public:
  explicit StringStream(std::string bytes) : bytes_(std::move(bytes)) {}
  int32_t Read(void* buffer, int32_t count) override {
    uint32_t n =
        std::min<uint32_t>(count, bytes_.size() - std::min<size_t>(position_, bytes_.size()));
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    reads_++;
    return static_cast<int32_t>(n);
  }
  int32_t Write(const void*, int32_t) override { return 0; }
  uint32_t Seek(int32_t offset, platform::SeekOrigin origin) override {
    position_ = origin == platform::SeekOrigin::Start     ? offset
                : origin == platform::SeekOrigin::Current ? position_ + offset
                                                          : bytes_.size() + offset;
    return position_;
  }
  uint32_t Tell() override { return position_; }
  uint32_t GetSize() override { return static_cast<uint32_t>(bytes_.size()); }
  int reads_ = 0;

 private:
  std::string bytes_;
  uint32_t position_ = 0;
};

TEST(StreamDefaults, MapReadsWholeContentOnceKeepsPositionAndTerminates) {
  StringStream stream("hello world");
  stream.Seek(4, platform::SeekOrigin::Start);
  uint8_t* first = stream.Map();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(first)), "hello world");  // 0 after the content
  EXPECT_EQ(stream.Tell(), 4u);
  EXPECT_EQ(stream.Map(), first);  // same buffer until Unmap, not read again
  EXPECT_EQ(stream.reads_, 1);
  stream.Unmap();
  EXPECT_NE(stream.Map(), nullptr);
  EXPECT_EQ(stream.reads_, 2);
}

TEST(StreamDefaults, EofValidityAndSizesOfTheBase) {
  StringStream stream("abc");
  EXPECT_STREQ(stream.TypeName(), "KStream");
  EXPECT_TRUE(stream.IsValid());
  EXPECT_EQ(stream.GetUncompressedSizeFor(3), 0u);
  EXPECT_EQ(stream.GetUncompressedSize(), 3u);
  EXPECT_FALSE(stream.IsEOF());
  stream.Seek(10, platform::SeekOrigin::Start);
  EXPECT_TRUE(stream.IsEOF());  // at or past the end
}

class FileStreamTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::string path = dir / "ten.bin";
  void SetUp() override { Spill(path, "0123456789"); }
};

TEST_F(FileStreamTest, MissingFileIsInvalidAndReadsNothing) {
  FileStream stream(dir / "absent.bin");
  EXPECT_FALSE(stream.IsValid());
  char buffer[4];
  EXPECT_EQ(stream.Read(buffer, 4), 0);
  EXPECT_EQ(stream.GetSize(), 0u);
  EXPECT_EQ(stream.Seek(0, platform::SeekOrigin::Start), 0xFFFFFFFFu);
  EXPECT_EQ(stream.Map(), nullptr);
}

TEST_F(FileStreamTest, SeekTellEofTable) {
  struct Case {
    int32_t offset;
    platform::SeekOrigin origin;
    uint32_t expected;  // new position or 0xFFFFFFFF
    bool eof;
  };
  constexpr auto kStart = platform::SeekOrigin::Start;
  constexpr auto kCurrent = platform::SeekOrigin::Current;
  constexpr auto kEnd = platform::SeekOrigin::End;
  const Case cases[] = {
      {3, kStart, 3, false},
      {2, kCurrent, 5, false},
      {-2, kEnd, 8, false},
      {0, kEnd, 10, true},               // exactly at the end
      {20, kStart, 20, false},           // past the end: not EOF, since it tests equality
      {-1, kStart, 0xFFFFFFFFu, false},  // before the start fails; the position stays 20
  };
  FileStream stream(path);
  ASSERT_TRUE(stream.IsValid());
  EXPECT_STREQ(stream.TypeName(), "KFileStream");
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "/" << static_cast<int>(c.origin));
    EXPECT_EQ(stream.Seek(c.offset, c.origin), c.expected);
    EXPECT_EQ(stream.IsEOF(), c.eof);
  }
}

TEST_F(FileStreamTest, ReadsAdvanceAndWritesFail) {
  FileStream stream(path);
  char buffer[8] = {};
  EXPECT_EQ(stream.Read(buffer, 4), 4);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(stream.Read(buffer, 8), 6);
  EXPECT_EQ(stream.Read(buffer, 8), 0);
  EXPECT_EQ(stream.Read(buffer, -1), 0);
  EXPECT_EQ(stream.Write("x", 1), 0);  // opened for reading only
  EXPECT_EQ(archive_test::Slurp(path), "0123456789");
}

// Whether the view at `view` of the file at `path` is still mapped: the process's memory map
// lists the file (Linux), or the address still belongs to a mapped view (Windows).
bool IsMapped(const std::string& path, const void* view) {
#ifdef _WIN32
  (void)path;
  MEMORY_BASIC_INFORMATION info;
  return ::VirtualQuery(view, &info, sizeof info) == sizeof info && info.State == MEM_COMMIT &&
         info.Type == MEM_MAPPED;
#else
  (void)view;
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() >= path.size() &&
        line.compare(line.size() - path.size(), path.size(), path) == 0)
      return true;
  }
  return false;
#endif
}

TEST_F(FileStreamTest, MapIsCountedAndNeedsOneUnmapPerMap) {
  FileStream stream(path);
  stream.Unmap();  // a use count of 0: nothing happens
  uint8_t* view = stream.Map();
  ASSERT_NE(view, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(view), 10), "0123456789");
  EXPECT_EQ(stream.Map(), view);
  EXPECT_TRUE(IsMapped(path, view));
  stream.Unmap();
  EXPECT_TRUE(IsMapped(path, view));  // still one Map outstanding
  stream.Unmap();
  EXPECT_FALSE(IsMapped(path, view));
  stream.Unmap();  // back at 0: nothing
  EXPECT_NE(stream.Map(), nullptr);
}

TEST_F(FileStreamTest, WritableMapOfAReadOnlyFileFailsButStillCounts) {
  FileStream stream(path);
  EXPECT_EQ(stream.Map(Stream::kMapWrite), nullptr);
  // The failed Map counted: a read-only Map maps now and two Unmaps release it.
  const uint8_t* view = stream.Map();
  EXPECT_NE(view, nullptr);
  stream.Unmap();
  stream.Unmap();
  EXPECT_FALSE(IsMapped(path, view));
}

}  // namespace

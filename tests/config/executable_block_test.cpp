#include "config/executable_block.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>

#include "platform/env.h"
#include "platform/fault_env.h"
#include "platform/process_info.h"
#include "platform/system_error.h"
#include "tests/support/temp_folder.h"

using test_support::TempDir;

using namespace config;

namespace {

using Bytes = std::string;

void Put(Bytes& b, size_t at, uint64_t v, int size, bool bigEndian = false) {
  if (b.size() < at + size_t(size)) b.resize(at + size_t(size), '\0');
  for (int i = 0; i < size; ++i) {
    const int shift = bigEndian ? 8 * (size - 1 - i) : 8 * i;
    b[at + size_t(i)] = char(uint8_t(v >> shift));
  }
}

// A PE image of two sections: 0x200 bytes at 0x400 and 0x300 bytes at 0x600 (end 0x900). The
// optional header is a PE32 one (224 bytes) or a PE32+ one of a 64-bit build (240 bytes); the
// section table follows it.
Bytes MakePe(size_t optionalHeaderSize = 224) {
  Bytes b(0x900, '\0');
  b[0] = 'M', b[1] = 'Z';
  Put(b, 60, 0x80, 4);
  std::memcpy(&b[0x80], "PE\0\0", 4);
  Put(b, 0x86, 2, 2);
  Put(b, 0x80 + 20, optionalHeaderSize, 2);
  const size_t table = 0x80 + 24 + optionalHeaderSize;
  Put(b, table + 16, 0x300, 4);  // listed first, lies last
  Put(b, table + 20, 0x600, 4);
  Put(b, table + 40 + 16, 0x200, 4);
  Put(b, table + 40 + 20, 0x400, 4);
  return b;
}

// A minimal ELF: header, one program header, section headers (null, PROGBITS, NOBITS).
struct ElfLayout {
  bool is64 = true;
  bool bigEndian = false;
};
Bytes MakeElf(ElfLayout l, uint64_t* imageEnd) {
  const size_t eh = l.is64 ? 64 : 52, ph = l.is64 ? 56 : 32, sh = l.is64 ? 64 : 40;
  const bool be = l.bigEndian;
  Bytes b(eh, '\0');
  std::memcpy(b.data(),
              "\x7F"
              "ELF",
              4);
  b[4] = char(l.is64 ? 2 : 1);
  b[5] = char(be ? 2 : 1);
  b[6] = 1;
  const size_t phoff = eh, dataOff = eh + ph, dataSize = 100, shoff = dataOff + dataSize;
  Put(b, l.is64 ? 0x20 : 0x1C, phoff, l.is64 ? 8 : 4, be);
  Put(b, l.is64 ? 0x28 : 0x20, shoff, l.is64 ? 8 : 4, be);
  Put(b, l.is64 ? 0x34 : 0x28, eh, 2, be);
  Put(b, l.is64 ? 0x36 : 0x2A, ph, 2, be);
  Put(b, l.is64 ? 0x38 : 0x2C, 1, 2, be);
  Put(b, l.is64 ? 0x3A : 0x2E, sh, 2, be);
  Put(b, l.is64 ? 0x3C : 0x30, 3, 2, be);
  // Program header: a segment over the data.
  Put(b, phoff, 1, 4, be);
  Put(b, phoff + (l.is64 ? 8 : 4), dataOff, l.is64 ? 8 : 4, be);
  Put(b, phoff + (l.is64 ? 0x20 : 0x10), dataSize, l.is64 ? 8 : 4, be);
  b.resize(shoff, 'd');
  b.resize(shoff + 3 * sh, '\0');
  // Section 1: PROGBITS over the data; section 2: NOBITS claiming far more than the file.
  Put(b, shoff + sh + 4, 1, 4, be);
  Put(b, shoff + sh + (l.is64 ? 0x18 : 0x10), dataOff, l.is64 ? 8 : 4, be);
  Put(b, shoff + sh + (l.is64 ? 0x20 : 0x14), dataSize, l.is64 ? 8 : 4, be);
  Put(b, shoff + 2 * sh + 4, 8, 4, be);
  Put(b, shoff + 2 * sh + (l.is64 ? 0x18 : 0x10), 0x10000, l.is64 ? 8 : 4, be);
  Put(b, shoff + 2 * sh + (l.is64 ? 0x20 : 0x14), 0x100000, l.is64 ? 8 : 4, be);
  *imageEnd = b.size();
  return b;
}

TEST(ExecutableBlock, SyntheticImagesCarryTheirBlock) {
  uint64_t end = 0;
  struct Case {
    const char* name;
    Bytes image;
    uint64_t end;
  };
  std::vector<Case> cases;
  cases.push_back({"pe32", MakePe(), 0x900});
  cases.push_back({"pe32+", MakePe(240), 0x900});
  {
    // Two COFF symbols (18 bytes each) and a 10-byte string table behind the sections.
    Bytes image = MakePe();
    Put(image, 0x80 + 12, 0x900, 4);
    Put(image, 0x80 + 16, 2, 4);
    image.resize(0x900 + 36, 's');
    image += std::string("\x0A\0\0\0name\0\0", 10);
    cases.push_back({"pe32 with symbols", image, 0x900 + 36 + 10});
  }
  for (bool is64 : {true, false}) {
    for (bool be : {false, true}) {
      Bytes image = MakeElf({is64, be}, &end);
      cases.push_back(
          {is64 ? (be ? "elf64 be" : "elf64") : (be ? "elf32 be" : "elf32"), image, end});
    }
  }
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.Write("launcher", c.image);
    std::string block;
    EXPECT_EQ(FindImageEnd(path), std::optional<uint64_t>(c.end)) << c.name;
    EXPECT_FALSE(ReadAppendedBlock(path, block)) << c.name;  // nothing behind the image

    std::string error;
    ASSERT_TRUE(WriteAppendedBlock(platform::Env::Default(), path,
                                   "VURUZ;http://127.0.0.1/;ftp://;640;480", error))
        << error;
    ASSERT_TRUE(ReadAppendedBlock(path, block)) << c.name;
    EXPECT_EQ(block, "VURUZ;http://127.0.0.1/;ftp://;640;480");
    ASSERT_TRUE(WriteAppendedBlock(platform::Env::Default(), path, "second",
                                   error));  // replaces, never stacks
    ASSERT_TRUE(ReadAppendedBlock(path, block));
    EXPECT_EQ(block, "second");
    ASSERT_TRUE(WriteAppendedBlock(platform::Env::Default(), path, "", error));
    EXPECT_FALSE(ReadAppendedBlock(path, block));
    EXPECT_EQ(dir.Read("launcher"), c.image) << c.name;
  }
}

// A failed stamp names the error of the call that failed, as that call gave it, in its text and
// as its cause; the launcher is left as it was where nothing was written yet.
TEST(ExecutableBlock, FailedWriteReportsTheErrorOfTheFailingCall) {
  struct FaultCase {
    const char* name;
    platform::EnvCall call;
    int error;
    bool unchanged;  // the failure comes before anything is written
  };
  const FaultCase cases[] = {
      {"open", platform::EnvCall::Open, EACCES, true},
      {"write", platform::EnvCall::Write, ENOSPC, false},
      {"sync", platform::EnvCall::Sync, EIO, false},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const Bytes image = MakePe();
    const std::string path = dir.Write("launcher", image);
    std::string error;
    platform::SystemError cause = platform::ErrnoError(-1);
    platform::FaultEnv env;
    env.Fail(c.call, c.error, path);
    EXPECT_FALSE(WriteAppendedBlock(env, path, "VURUZ;http://127.0.0.1/;;640;480", error, &cause));
    EXPECT_EQ(env.Failed(c.call), 1);
    EXPECT_EQ(cause, platform::ErrnoError(c.error));
    EXPECT_NE(error.find(platform::SystemErrorText(c.error)), std::string::npos) << error;
    EXPECT_NE(error.find("(error " + std::to_string(c.error) + ")"), std::string::npos) << error;
    if (c.unchanged) {
      EXPECT_EQ(dir.Read("launcher"), image);
    }
  }
  // A block that is refused before any call names no system error.
  TempDir dir;
  const std::string path = dir.Write("launcher", MakePe());
  std::string error;
  platform::SystemError cause = platform::ErrnoError(-1);
  EXPECT_FALSE(WriteAppendedBlock(platform::Env::Default(), path, std::string((1 << 20) + 1, 'x'),
                                  error, &cause));
  EXPECT_EQ(cause, platform::ErrnoError(0));
}

// A 352-byte PE32 whose lone section has raw offset 0 and size 0: its image would end at 0.
Bytes MakePeWithEmptySectionAtZero() {
  Bytes b(352, '\0');
  b[0] = 'M', b[1] = 'Z';
  Put(b, 60, 64, 4);
  std::memcpy(&b[64], "PE\0\0", 4);
  Put(b, 64 + 6, 1, 2);  // the section table fills bytes 312 to 351 and is all zero
  return b;
}

// A 92-byte ELF32 whose section-header offset points at a section 0 that gives 0 as the count:
// the tables end at 52 while the reader needs the bytes up to 92.
Bytes MakeElf32WithZeroExtendedCount() {
  Bytes b(92, '\0');
  std::memcpy(b.data(),
              "\x7F"
              "ELF\x01\x01\x01",
              7);
  Put(b, 0x20, 52, 4);  // e_shoff
  Put(b, 0x28, 52, 2);  // e_ehsize
  Put(b, 0x2E, 40, 2);  // e_shentsize; e_shnum stays 0
  return b;
}

TEST(ExecutableBlock, HostileHeadersGiveNoBlock) {
  uint64_t end = 0;
  const Bytes elf = MakeElf({}, &end);
  const Bytes pe = MakePe();
  const auto edit = [](Bytes b, const std::function<void(Bytes&)>& f) {
    f(b);
    return b + "BLOCK";
  };
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"empty file", ""},
      {"text file", "hello world, no executable here"},
      {"MZ alone", "MZ"},
      {"pe: signature offset past the head", edit(pe, [](Bytes& b) { Put(b, 60, 5000, 4); })},
      {"pe: signature offset huge", edit(pe, [](Bytes& b) { Put(b, 60, 0xFFFFFFF0, 4); })},
      {"pe: no PE signature", edit(pe, [](Bytes& b) { b[0x80] = 'X'; })},
      {"pe: no sections", edit(pe, [](Bytes& b) { Put(b, 0x86, 0, 2); })},
      {"pe: section table past the head", edit(pe, [](Bytes& b) { Put(b, 0x86, 0xFFFF, 2); })},
      {"pe: section past the end of the file", edit(pe,
                                                    [](Bytes& b) {
                                                      Put(b, 0x80 + 248 + 20, 0xFFFFFFFF, 4);
                                                      Put(b, 0x80 + 248 + 16, 0xFFFFFFFF, 4);
                                                    })},
      {"pe: truncated", pe.substr(0, 0x100)},
      {"pe: cut inside the image", pe.substr(0, 0x800)},
      {"elf: truncated header", elf.substr(0, 40)},
      {"elf: cut before the section table", elf.substr(0, 200)},
      {"elf: bad class", edit(elf, [](Bytes& b) { b[4] = 9; })},
      {"elf: bad byte order", edit(elf, [](Bytes& b) { b[5] = 0; })},
      {"elf: section table offset huge", edit(elf, [](Bytes& b) { Put(b, 0x28, ~0ull - 10, 8); })},
      {"elf: section count huge", edit(elf, [](Bytes& b) { Put(b, 0x3C, 0xFFFF, 2); })},
      {"elf: section entry too small", edit(elf, [](Bytes& b) { Put(b, 0x3A, 4, 2); })},
      {"elf: section end overflows", edit(elf,
                                          [](Bytes& b) {
                                            Put(b, 220 + 64 + 0x18, ~0ull, 8);
                                            Put(b, 220 + 64 + 0x20, 2, 8);
                                          })},
      {"elf: segment past the end", edit(elf, [](Bytes& b) { Put(b, 64 + 0x20, 1ull << 40, 8); })},
      {"elf: extended count of zero sections", edit(elf,
                                                    [](Bytes& b) {
                                                      Put(b, 0x3C, 0, 2);
                                                      Put(b, 220 + 0x20, 1ull << 60, 8);
                                                    })},
      // Image ends inside the headers: no valid image, so neither a block nor a stamp.
      {"pe: lone empty section at offset 0", MakePeWithEmptySectionAtZero()},
      {"pe: the last section lies inside the section table",
       edit(pe,
            [](Bytes& b) {
              Put(b, 0x80 + 248 + 20, 0x100, 4);
              Put(b, 0x80 + 248 + 16, 0x10, 4);
              Put(b, 0x80 + 248 + 40 + 20, 0x80, 4);
            })},
      {"elf32: section-header offset with an extended count of 0",
       MakeElf32WithZeroExtendedCount()},
      {"elf: section-header offset with a count of 0 at the end of the segments",
       edit(elf, [](Bytes& b) { Put(b, 0x3C, 0, 2); })},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string path = dir.Write("launcher", c.bytes);
    EXPECT_EQ(FindImageEnd(path), std::nullopt) << c.name;
    std::string block = "untouched";
    EXPECT_FALSE(ReadAppendedBlock(path, block)) << c.name;
    EXPECT_EQ(block, "untouched") << c.name;
    std::string error;
    EXPECT_FALSE(WriteAppendedBlock(platform::Env::Default(), path, "x", error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
    EXPECT_EQ(dir.Read("launcher"), c.bytes) << c.name;  // a refused stamp changes nothing
  }
  std::string block;
  EXPECT_FALSE(ReadAppendedBlock("/nonexistent/launcher", block));
}

// A real executable of this project: this test program itself.
TEST(ExecutableBlock, StampedTestProgramKeepsRunning) {
  TempDir dir;
  const std::string copy = dir.File("stamped.exe");
  std::filesystem::copy_file(platform::ModulePath(), copy);
  const auto originalSize = std::filesystem::file_size(copy);
  EXPECT_EQ(FindImageEnd(copy), std::optional<uint64_t>(originalSize));

  std::string error;
  const std::string text =
      "VURUZ;\"http://127.0.0.1:8080/launcher/launcher.html\";http://;800;602\n";
  ASSERT_TRUE(WriteAppendedBlock(platform::Env::Default(), copy, text, error)) << error;
  std::string block;
  ASSERT_TRUE(ReadAppendedBlock(copy, block));
  EXPECT_EQ(block, text);
#ifdef _WIN32
  const std::string run = copy + " --gtest_filter=NoSuchTest > NUL";
#else
  const std::string run = copy + " --gtest_filter=NoSuchTest > /dev/null";
#endif
  EXPECT_EQ(std::system(run.c_str()), 0);
}

}  // namespace

/*
 * Tests how the launcher reads its startup configuration. The first source is a block stored in
 * the program file, either appended to it or placed right after a PE image. That block sets
 * process-wide launcher globals and settings keys. Further sources are layered on top: data.dll,
 * the encoded data.00Z, launcher.opt and the command line, each overriding earlier ones. The
 * fixture resets the globals around every test because those sources write them and nothing else
 * restores them. StampedCopy builds a real executable that carries a block, so the reader is
 * exercised on actual files.
 */
#include "app/startup_sources.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "app/launcher_globals.h"
#include "config/codec.h"
#include "config/executable_block.h"
#include "config/settings_tree.h"
#include "patch/url_scheme.h"
#include "platform/env.h"
#include "platform/process_info.h"
#include "tests/support/temp_folder.h"

using test_support::TempDir;

using namespace app;
using namespace config;
using namespace patch;

namespace {

class StartupSourcesTest : public ::testing::Test {
 protected:
  // Done in both SetUp and TearDown because ApplyEmbeddedConfig writes LauncherWidth,
  // LauncherHeight, ErrorTexts and the default scheme, which would otherwise leak into the next
  // test.
  void SetUp() override {
    ResetLauncherGlobals();
    SetDefaultUrlScheme("http://");
  }
  void TearDown() override {
    ResetLauncherGlobals();
    SetDefaultUrlScheme("http://");
  }

  // A copy of this test program carrying `block`.
  std::string StampedCopy(const std::string& block) {
    const std::string copy = dir.File("virelda-launcher");
    // Overwriting lets a test stamp more than once into the same temp folder.
    std::filesystem::copy_file(platform::ModulePath(), copy,
                               std::filesystem::copy_options::overwrite_existing);
    std::string error;
    EXPECT_TRUE(WriteAppendedBlock(platform::Env::Default(), copy, block, error)) << error;
    return copy;
  }

  TempDir dir;
};

// Fields(3) gives "f0;f1;f2"; it pads a block to exactly fifteen or sixteen fields.
std::string Fields(int count) {
  std::string s;
  for (int i = 0; i < count; ++i) s += (i ? ";" : "") + std::string("f") + std::to_string(i);
  return s;
}

TEST_F(StartupSourcesTest, EmbeddedBlockFieldCounts) {
  struct Case {
    const char* name;
    std::string block;
    const char* appName;  // "<NULL>": not set
    const char* startPage;
    std::string scheme;
    int width, height;
    std::string error1, error10;
  };
  const std::string e1 = DefaultErrorTexts()[1], e10 = DefaultErrorTexts()[10];
  const Case cases[] = {
      {"four fields change nothing", "N;P;ftp://;1", "<NULL>", "<NULL>", "http://", 800, 602, e1,
       e10},
      {"five fields", "N;P;ftp://;640;480", "N", "P", "ftp://", 640, 480, e1, e10},
      {"scheme compared exactly", "N;P;FTP://;640;480", "N", "P", "http://", 640, 480, e1, e10},
      {"fifteen fields leave the texts", "N;P;x;1;2;" + Fields(10), "N", "P", "http://", 1, 2, e1,
       e10},
      {"sixteen fields replace the texts", "N;P;x;1;2;" + Fields(11), "N", "P", "http://", 1, 2,
       "f0", "f9"},
      {"semicolon and line feed both separate", "N;\nP;\nftp://;\n5", "N", "", "http://", 0, 0, e1,
       e10},
      {"carriage returns are removed", "N\r\nP\r\nftp://\r\n7\r\n8\r\n", "N", "P", "ftp://", 7, 8,
       e1, e10},
      // A closing quote ends its field by itself, so a quoted field is written without a ";".
      {"quotes keep separators", "\"N;1\"\"http://h/a;b\"ftp://;3;4", "N;1", "http://h/a;b",
       "ftp://", 3, 4, e1, e10},
      {"a separator after a closing quote adds a field", "\"N\";P;ftp://;3;4", "N", "", "http://",
       0, 3, e1, e10},
      {"sizes by the prefix rule", "N;P;;12px;x", "N", "P", "http://", 12, 0, e1, e10},
  };
  for (const Case& c : cases) {
    // Each case starts from defaults, since a case that applies leaves width, scheme and texts
    // changed.
    ResetLauncherGlobals();
    SetDefaultUrlScheme("http://");
    SettingsTree env;
    ApplyEmbeddedConfig(c.block, env);
    EXPECT_EQ(env.GetString("app_name"), c.appName) << c.name;
    EXPECT_EQ(env.GetString("start_page"), c.startPage) << c.name;
    EXPECT_EQ(DefaultUrlScheme(), c.scheme) << c.name;
    EXPECT_EQ(LauncherWidth, c.width) << c.name;
    EXPECT_EQ(LauncherHeight, c.height) << c.name;
    EXPECT_EQ(ErrorTexts[1], c.error1) << c.name;
    EXPECT_EQ(ErrorTexts[10], c.error10) << c.name;
    // Index 0 has no text in any case, so the replaced texts start at index 1.
    EXPECT_EQ(ErrorTexts[0], "") << c.name;
  }
}

TEST_F(StartupSourcesTest, StampedLauncherBlockIsRead) {
  const std::string block = "VURUZ;http://127.0.0.1/launcher/launcher.html;http://;1024;768";
  const std::string launcher = StampedCopy(block);
  std::string bytes;
  ASSERT_TRUE(ReadEmbeddedConfig(bytes, launcher));
  EXPECT_EQ(bytes, block);
  // The running program itself carries no block.
  EXPECT_FALSE(ReadEmbeddedConfig(bytes));
}

TEST_F(StartupSourcesTest, Pe32LauncherBlockIsRead) {
  // Builds the smallest PE32 the reader accepts. The header offset at byte 60 is 0x80, one section
  // is declared at 0x86, and the optional header size is 224. The section table therefore sits at
  // 0x80 + 24 + 224. One section of raw size 0x200 at offset 0x400 makes the image end at 0x600,
  // which is where the text is appended.
  std::string pe(0x600, '\0');
  pe[0] = 'M', pe[1] = 'Z';
  pe[60] = char(0x80);
  std::memcpy(&pe[0x80], "PE\0\0", 4);
  pe[0x86] = 1;
  pe[0x80 + 20] = char(224);  // a PE32 optional header: the section table 248 bytes behind "PE"
  const size_t section = 0x80 + 248;
  pe[section + 16 + 1] = 0x02;  // raw size 0x200
  pe[section + 20 + 1] = 0x04;  // raw offset 0x400
  const std::string path = dir.Write("launcher.exe", pe + "Name;Page;ftp://;1;2");
  std::string bytes;
  ASSERT_TRUE(ReadEmbeddedConfig(bytes, path));
  EXPECT_EQ(bytes, "Name;Page;ftp://;1;2");
  // 0x500 bytes end before the image's 0x600, so there is nothing behind the image to read.
  dir.Write("short.exe", pe.substr(0, 0x500));  // shorter than its image: no block
  EXPECT_FALSE(ReadEmbeddedConfig(bytes, dir.File("short.exe")));
}

// The precedence checked here is block, then data.dll, then data.00Z, then launcher.opt, then the
// command line, each later source overriding. Keys a later source does not name keep their earlier
// value, as start_page keeps the dll's. Globals come only from the block: app.width 1024 in the
// settings leaves LauncherWidth at 640.
TEST_F(StartupSourcesTest, LaterSourcesOverrideEarlierOnes) {
  const std::string launcher = StampedCopy("FromBlock;http://block/;ftp://;640;480");
  dir.Write("data.dll", "S:start_page:http://dll/\nN:from.dll:1\nS:app_name:FromDll\n");
  const std::string encoded = "S:app_name:FromEncoded\nN:app.width:900\nN:from.z:1\n";
  std::vector<uint8_t> bytes;
  // The file is written through the codec so the loader has to decode it to reach its lines.
  ASSERT_TRUE(Codec::GetCodec(3).Encode(
      "EV", 0x30000, reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size(), bytes));
  dir.Write("data.00Z", std::string(bytes.begin(), bytes.end()));
  dir.Write("launcher.opt", "S:app_name:FromOpt\r\nN:app.width:1024\r\nN:logging.level:3\r\n");

  SettingsTree env;
  app::StartupSources sources;
  sources.modulePath = launcher;
  sources.folder = dir.path();
  sources.commandLine = "virelda-launcher /app_name:FromCommandLine /logging.level:1";
  LoadStartupSettings(env, sources);

  EXPECT_EQ(env.GetString("app_name"), "FromCommandLine");
  EXPECT_EQ(env.GetString("start_page"), "http://dll/");
  EXPECT_EQ(env.GetInt("app.width", 0), 1024);
  EXPECT_EQ(env.GetInt("from.dll", 0), 1);
  EXPECT_EQ(env.GetInt("from.z", 0), 1);
  // A command-line value that overrides a numeric key stays numeric.
  EXPECT_EQ(env.GetType("logging.level"), XENV_INT);
  EXPECT_EQ(env.GetInt("logging.level", 0), 1);
  EXPECT_EQ(env.GetString("app.cmdline"), sources.commandLine);
  EXPECT_EQ(LauncherWidth, 640);
  EXPECT_EQ(DefaultUrlScheme(), "ftp://");
}

// The module path does not exist, so no block applies: app_name stays absent and the globals keep
// their defaults. An undecodable data.00Z is skipped without stopping the later sources.
TEST_F(StartupSourcesTest, MissingAndBrokenSourcesAreSkipped) {
  dir.Write("data.00Z", "not an encoded file");
  dir.Write("launcher.opt", "N:kept:1\nbroken line\nN:after:1\n");
  SettingsTree env;
  app::StartupSources sources;
  sources.modulePath = dir.File("no-such-launcher");
  sources.folder = dir.path();
  sources.commandLine = "launcher /cl:1";
  LoadStartupSettings(env, sources);
  EXPECT_EQ(env.GetInt("kept", 0), 1);
  EXPECT_EQ(env.GetInt("after", 0), 1);  // a broken line costs only itself
  EXPECT_EQ(env.GetInt("cl", 0), 1);
  EXPECT_FALSE(env.HasKey("app_name"));
  EXPECT_EQ(LauncherWidth, 800);
  EXPECT_EQ(ErrorTexts, DefaultErrorTexts());
}

}  // namespace

// Keys are bounded where they enter the settings tree: every source refuses a key that is too deep
// or too long in its own way, and a hostile key costs neither memory nor stack.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "config/codec.h"
#include "config/settings_tree.h"
#include "config/settings_text.h"
#include "tests/support/temp_folder.h"

using test_support::TempDir;

using namespace config;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

struct Counter : SettingsTree::SettingsVisitor {
  int entries = 0;
  void OnString(const std::string&, const std::string&) override { ++entries; }
  void OnInt(const std::string&, int32_t) override { ++entries; }
};

int Entries(SettingsTree& env) {
  Counter c;
  return env.Visit(c);
}

std::string EncodedSettings(const std::string& text) {
  std::vector<uint8_t> out;
  Codec::GetCodec(kSettingsCodec)
      .Encode(kSettingsMagic, kSettingsVersion, reinterpret_cast<const uint8_t*>(text.data()),
              text.size(), out);
  return std::string(out.begin(), out.end());
}

// Runs `body` in a forked child whose address space is capped at `limit` bytes and returns the
// child's wait status (exit code 0 when `body` answered true). The sanitizer runtimes reserve
// terabytes of shadow address space, so under them the child runs without the cap.
int RunCapped(rlim_t limit, const std::function<bool()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!kSanitized) {
      const rlimit cap{limit, limit};
      if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
    }
    ::_exit(body() ? 0 : 1);
  }
  int status = -1;
  if (pid > 0) ::waitpid(pid, &status, 0);
  return status;
}

TEST(KeyBounds, A65000DotKeyIsRefusedByEverySourceWithin256MiB) {
  TempDir dir;
  const std::string dots(65000, '.');
  const std::string line = "S:" + dots + ":x\n";
  const std::string encoded = dir.Write("data.00Z", EncodedSettings(line));
  ASSERT_LT(std::filesystem::file_size(encoded), 200u);  // a tiny file that unpacks to 65 KB
  const std::string plain = dir.Write("launcher.opt", line);
  const std::string switchLine = "launcher /" + dots + ":x";

  struct Case {
    const char* source;
    std::function<bool(SettingsTree&)> refused;  // the source's own way of refusing
    int entriesLeft;                             // what the store holds afterwards
  };
  const Case cases[] = {
      {"encoded file", [&](SettingsTree& env) { return !env.LoadFromFile(encoded, true); }, 0},
      {"plain file", [&](SettingsTree& env) { return !env.LoadFromFile(plain, false); }, 0},
      // The import stores app.cmdline and counts no switch.
      {"command-line switch",
       [&](SettingsTree& env) {
         return env.ImportCommandLine("launcher", switchLine.c_str()) == 0;
       },
       1},
  };
  for (const Case& c : cases) {
    const int status = RunCapped(rlim_t(256) << 20, [&] {
      SettingsTree env;
      return c.refused(env) && Entries(env) == c.entriesLeft;
    });
    EXPECT_TRUE(WIFEXITED(status)) << c.source << ": the child died (status " << status << ")";
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << c.source << ": not refused";
    }
  }
}

// The bounds themselves, through the setters, a settings file and a switch: the last storable key
// is kept, one segment or one byte more is refused, and what came before stays.
TEST(KeyBounds, TheLastStorableKeyIsKeptAndOneMoreIsRefusedEverywhere) {
  std::string deepest = "k";
  for (size_t i = 1; i < SettingsTree::kMaxKeyDepth; ++i) deepest += ".k";
  const std::string longest(SettingsTree::kMaxKeyLength, 'L');
  struct Case {
    const char* name;
    std::string key;
    bool storable;
  };
  const Case cases[] = {
      {"deepest", deepest, true},
      {"one segment deeper", deepest + ".k", false},
      {"empty segments count too", std::string(SettingsTree::kMaxKeyDepth, '.'), false},
      {"longest", longest, true},
      {"one byte longer", longest + "L", false},
  };
  TempDir dir;
  for (const Case& c : cases) {
    EXPECT_EQ(SettingsTree::IsStorableKey(c.key), c.storable) << c.name;

    SettingsTree set;
    set.SetInt(c.key, 7);
    EXPECT_EQ(set.GetInt(c.key, -1), c.storable ? 7 : -1) << c.name;
    EXPECT_EQ(Entries(set), c.storable ? 1 : 0) << c.name;

    SettingsTree loaded;
    const std::string file = dir.Write("settings", "N:before:1\nS:" + c.key + ":v\nN:after:2\n");
    EXPECT_EQ(loaded.LoadFromFile(file, false), c.storable) << c.name;
    EXPECT_EQ(loaded.GetString(c.key, "absent"), c.storable ? "v" : "absent") << c.name;
    EXPECT_EQ(loaded.GetInt("before", 0), 1) << c.name;
    EXPECT_EQ(loaded.GetInt("after", 0), 2) << c.name;  // the refused line is passed over

    SettingsTree imported;
    EXPECT_EQ(imported.ImportCommandLine("launcher /" + c.key + ":v /next"), c.storable ? 2 : 1)
        << c.name;
    EXPECT_EQ(imported.GetString(c.key, "absent"), c.storable ? "v" : "absent") << c.name;
    EXPECT_EQ(imported.GetInt("next", 0), 1) << c.name;  // later switches still count
  }
}

}  // namespace

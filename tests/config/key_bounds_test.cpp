// Keys are bounded where they enter the settings tree: every source refuses a key that is too deep
// or too long in its own way, and a hostile key costs neither memory nor stack.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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

// How a capped run of a body ended: whether it ran to its end, and whether it answered true.
struct CappedRun {
  bool finished = false;
  bool answered = false;
  int status = -1;  // the child's wait status, for the message
};

// Runs `body` in a forked child whose address space is capped at `limitBytes`. The sanitizer
// runtimes reserve terabytes of shadow address space, so under them the child runs without the
// cap; Windows has neither fork nor an address-space limit, so there the body runs in this
// process, uncapped, and only its answer is checked.
CappedRun RunCapped(uint64_t limitBytes, const std::function<bool()>& body) {
  CappedRun run;
#ifdef _WIN32
  (void)limitBytes;
  run.finished = true;
  run.answered = body();
  run.status = 0;
#else
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (!kSanitized) {
      const rlimit cap{static_cast<rlim_t>(limitBytes), static_cast<rlim_t>(limitBytes)};
      if (::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(3);
    }
    ::_exit(body() ? 0 : 1);
  }
  if (pid > 0) ::waitpid(pid, &run.status, 0);
  run.finished = pid > 0 && WIFEXITED(run.status);
  run.answered = run.finished && WEXITSTATUS(run.status) == 0;
#endif
  return run;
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
    const CappedRun run = RunCapped(uint64_t{256} << 20, [&] {
      SettingsTree env;
      return c.refused(env) && Entries(env) == c.entriesLeft;
    });
    EXPECT_TRUE(run.finished) << c.source << ": the child died (status " << run.status << ")";
    if (run.finished) {
      EXPECT_TRUE(run.answered) << c.source << ": not refused";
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

/*
 * Tests a settings store addressed by dotted keys, where each dot-separated segment is a branch
 * and values are text, float, int, vector or quaternion. Setting one type over an existing key
 * follows fixed conversion rules, checked case by case. Visit walks the stored values depth first
 * by name, reports them to a SettingsVisitor and returns how many it reported. The remaining tests
 * cover key cutting, the lock's recorded location, the shared Instance and concurrent use.
 */
#include "config/settings_tree.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/lock.h"

using namespace config;

namespace {

// Records every reported entry as "key=value" in visiting order.
class Recorder : public SettingsTree::SettingsVisitor {
 public:
  // One line per callback, as key, '=', a type letter (S, F, V, Q or N) and the formatted value,
  // so a whole walk compares as one vector.
  std::vector<std::string> seen;
  void OnString(const std::string& k, const std::string& t) override {
    seen.push_back(k + "=S" + t);
  }
  void OnFloat(const std::string& k, float v) override {
    seen.push_back(k + "=F" + std::to_string(v));
  }
  void OnVector(const std::string& k, float x, float y, float z) override {
    seen.push_back(k + "=V" + std::to_string(x) + "," + std::to_string(y) + "," +
                   std::to_string(z));
  }
  void OnQuaternion(const std::string& k, float x, float y, float z, float w) override {
    seen.push_back(k + "=Q" + std::to_string(x) + "," + std::to_string(y) + "," +
                   std::to_string(z) + "," + std::to_string(w));
  }
  void OnInt(const std::string& k, int32_t v) override {
    seen.push_back(k + "=N" + std::to_string(v));
  }
};

TEST(SettingsTree, MissingKeysGiveTheDefault) {
  SettingsTree env;
  // Without a default, a missing key reads as the text "<NULL>".
  EXPECT_EQ(env.GetString("nope"), "<NULL>");
  EXPECT_EQ(env.GetString("nope", "dflt"), "dflt");
  EXPECT_EQ(env.GetString("nope", std::string("s")), "s");
  EXPECT_EQ(env.GetInt("nope", 42), 42);
  EXPECT_FALSE(env.HasKey("nope"));
}

TEST(SettingsTree, BranchesExistButHoldNoValue) {
  SettingsTree env;
  env.SetInt("a.b", 5);
  EXPECT_TRUE(env.HasKey("a"));
  // Unlike a missing key, a branch that exists without a value ignores the caller's default: text
  // gives "<NULL>" and int gives 0 rather than 9.
  EXPECT_EQ(env.GetString("a", "x"), "<NULL>");
  EXPECT_EQ(env.GetInt("a", 9), 0);
  Recorder r;
  // Only the leaf "a.b" counts; the valueless branch "a" is neither reported nor counted.
  EXPECT_EQ(env.Visit(r), 1);
  EXPECT_EQ(r.seen, std::vector<std::string>{"a.b=N5"});
}

// Setter sequences and what they leave: type and text.
TEST(SettingsTree, ConversionRules) {
  // apply runs setters on a fresh tree; a null text skips the GetString check; asInt is what
  // GetInt answers with a default of -1.
  struct Case {
    const char* name;
    void (*apply)(SettingsTree&);
    SettingType type;
    const char* text;
    int32_t asInt;
  };
  const Case cases[] = {
      {"int on text stays text",
       [](SettingsTree& e) {
         e.SetString("k", "abc");
         // The key stays text, so the int is stored as its text "7".
         e.SetInt("k", 7);
       },
       XENV_TEXT, "7", 7},
      {"float on text stays text",
       [](SettingsTree& e) {
         e.SetString("k", "abc");
         e.SetFloat("k", 1.5f);
       },
       XENV_TEXT, "1.500000", 1},
      {"vector on text stays text",
       [](SettingsTree& e) {
         e.SetString("k", "");
         e.SetVector("k", 1, 2, 3);
       },
       XENV_TEXT, "1.000000;2.000000;3.000000", 1},
      {"text parsed into int",
       [](SettingsTree& e) {
         e.SetInt("k", 1);
         // Over an int, text is parsed from its leading digits: "12abc" gives 12.
         e.SetString("k", "12abc");
       },
       XENV_INT, "12", 12},
      {"text without digits gives 0",
       [](SettingsTree& e) {
         e.SetInt("k", 1);
         e.SetString("k", "12abc");
         e.SetString("k", "abc");
       },
       XENV_INT, "0", 0},
      {"text parsed into float",
       [](SettingsTree& e) {
         e.SetFloat("k", 1);
         // The leading space is skipped and the exponent is honoured, so " -2.5e1z" gives -25 and
         // the trailing 'z' is dropped.
         e.SetString("k", " -2.5e1z");
       },
       XENV_FLOAT, "-25.000000", -25},
      {"float truncates toward zero", [](SettingsTree& e) { e.SetFloat("k", 2.75f); }, XENV_FLOAT,
       "2.750000", 2},
      {"negative float truncates toward zero", [](SettingsTree& e) { e.SetFloat("k", -2.75f); },
       XENV_FLOAT, "-2.750000", -2},
      {"huge float saturates", [](SettingsTree& e) { e.SetFloat("k", 3e38f); }, XENV_FLOAT, nullptr,
       2147483647},
      {"int on float changes type",
       [](SettingsTree& e) {
         e.SetFloat("k", 2.5f);
         e.SetInt("k", 4);
       },
       XENV_INT, "4", 4},
      {"float on int changes type",
       [](SettingsTree& e) {
         e.SetInt("k", 4);
         e.SetFloat("k", 0.5f);
       },
       XENV_FLOAT, "0.500000", 0},
      {"short text into vector",
       [](SettingsTree& e) {
         e.SetVector("k", 1, 2, 3);
         // Components missing from the text become 0: "4;5" gives 4, 5, 0.
         e.SetString("k", "4;5");
       },
       XENV_VECTOR, "4.000000;5.000000;0.000000", 4},
      {"vector parse stops at a bad component",
       [](SettingsTree& e) {
         e.SetVector("k", 1, 2, 3);
         // Parsing stops at "x", so the later "9" is lost and both remaining components are 0.
         e.SetString("k", "7;x;9");
       },
       XENV_VECTOR, "7.000000;0.000000;0.000000", 7},
      {"quaternion keeps four components",
       [](SettingsTree& e) { e.SetQuaternion("k", 1, 2, 3, 4); }, XENV_QUATERNION,
       "1.000000;2.000000;3.000000;4.000000", 1},
      {"text into quaternion",
       [](SettingsTree& e) {
         e.SetQuaternion("k", 1, 2, 3, 4);
         // A single number fills only x of a quaternion: 9, 0, 0, 0.
         e.SetString("k", "9");
       },
       XENV_QUATERNION, "9.000000;0.000000;0.000000;0.000000", 9},
      {"huge integer text saturates",
       [](SettingsTree& e) {
         e.SetInt("k", 0);
         // Text beyond the int range clamps to 2147483647 rather than wrapping.
         e.SetString("k", "99999999999");
       },
       XENV_INT, "2147483647", 2147483647},
      {"huge negative text saturates",
       [](SettingsTree& e) {
         e.SetInt("k", 0);
         e.SetString("k", "-99999999999999999999999");
       },
       XENV_INT, "-2147483648", -2147483647 - 1},
      {"null text is empty",
       [](SettingsTree& e) { e.SetString("k", static_cast<const char*>(nullptr)); }, XENV_TEXT, "",
       0},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh tree, so no type carries over from the previous case.
    SettingsTree env;
    c.apply(env);
    EXPECT_EQ(env.GetType("k"), c.type) << c.name;
    if (c.text) {
      EXPECT_EQ(env.GetString("k"), c.text) << c.name;
    }
    // For vectors and quaternions GetInt answers the first component, truncated.
    EXPECT_EQ(env.GetInt("k", -1), c.asInt) << c.name;
  }
}

TEST(SettingsTree, KeysAreCaseSensitive) {
  SettingsTree env;
  env.SetInt("Key", 1);
  env.SetInt("key", 2);
  EXPECT_EQ(env.GetInt("Key", 0), 1);
  EXPECT_EQ(env.GetInt("key", 0), 2);
  // Lookup matches case exactly, so "KEY" matches neither stored key.
  EXPECT_FALSE(env.HasKey("KEY"));
}

TEST(SettingsTree, VisitOrderIsDepthFirstByName) {
  SettingsTree env;
  env.SetInt("b", 1);
  env.SetInt("a.c", 2);
  env.SetInt("a", 3);
  env.SetInt("ab", 4);
  Recorder r;
  EXPECT_EQ(env.Visit(r), 4);
  // A key is reported before its children, and its children before the next sibling; siblings come
  // in name order, so "a" < "ab" < "b".
  EXPECT_EQ(r.seen, (std::vector<std::string>{"a=N3", "a.c=N2", "ab=N4", "b=N1"}));
}

TEST(SettingsTree, ABranchThatGetsAValueIsReportedUnderItsKey) {
  SettingsTree env;
  env.SetInt("x.y.z", 1);
  env.SetInt("x.y", 2);
  Recorder r;
  env.Visit(r);
  // "x.y" is reported before "x.y.z" even though it was set later, while "x" holds no value and is
  // skipped.
  EXPECT_EQ(r.seen, (std::vector<std::string>{"x.y=N2", "x.y.z=N1"}));
}

TEST(SettingsTree, LongInnerSegmentsAreCut) {
  SettingsTree env;
  const std::string inner(200, 'p');
  // The inner segment of 200 characters is stored cut to its first 127.
  env.SetInt(inner + ".leaf", 5);
  // Lookup cuts the same way, so a key that differs only past 127 characters finds the entry.
  EXPECT_EQ(env.GetInt(inner.substr(0, 127) + "xyz.leaf", 0), 5);
  // The last segment is never cut.
  env.SetInt("last." + inner, 6);
  // Only inner segments are cut, so the 127-character prefix of the last segment is a different
  // key.
  EXPECT_FALSE(env.HasKey("last." + inner.substr(0, 127)));
  EXPECT_EQ(env.GetInt("last." + inner, 0), 6);
}

TEST(SettingsTree, OperationsRecordTheirLocationInTheLock) {
  SettingsTree env;
  env.SetInt("a", 1);
  ASSERT_NE(env.Lock(), nullptr);
  // After SetInt, the lock holds "XEnv" as its file and a positive line.
  EXPECT_STREQ(env.Lock()->lockFile.load(), "XEnv");
  EXPECT_GT(env.Lock()->lockLine.load(), 0);
  EXPECT_EQ(env.Lock()->name, "_XEnvStructImpl");
}

TEST(SettingsTree, InstanceIsOneStore) {
  // Instance is shared by the whole test process, so the key is specific to this test.
  SettingsTree::Instance().SetInt("instance.test", 3);
  EXPECT_EQ(&SettingsTree::Instance(), &SettingsTree::Instance());
  EXPECT_EQ(SettingsTree::Instance().GetInt("instance.test", 0), 3);
}

TEST(SettingsTree, ConcurrentWritersAndReadersKeepTheTreeWhole) {
  SettingsTree env;
  // The threads spin until go is set, so that all four start their writes together.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&env, &go, t] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 500; ++i) {
        // Each thread writes its own 500 keys under "t<t>"; reads of t0's keys may come before
        // they are written and then return the default.
        env.SetInt("t" + std::to_string(t) + ".n" + std::to_string(i), i);
        env.GetInt("t0.n" + std::to_string(i), 0);
      }
    });
  }
  go = true;
  for (auto& th : threads) th.join();
  Recorder r;
  // Four threads times 500 distinct keys give 2000 values.
  EXPECT_EQ(env.Visit(r), 2000);
  EXPECT_EQ(env.GetInt("t3.n499", 0), 499);
}

}  // namespace

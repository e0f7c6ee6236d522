/*
 * Exercises SettingsTree's file load and save and the config text parser on LETTER:key:value
 * lines, where the letter picks the type (S text, N integer, T 16-bit integer, F float, V vector,
 * Q quaternion). Files are written into a temporary folder and loaded either as plain text or,
 * with the encoded flag, as codec 3 data behind a six-byte head; Encode builds such files and
 * SaveToFile writes them. A RecordingLog installed as the report log captures what the reader says
 * about skipped lines, and the Collect visitor compares two stores entry by entry.
 */
#include "config/settings_text.h"

#include <gtest/gtest.h>

#include "config/codec.h"
#include "config/settings_tree.h"
#include "tests/support/recording_log.h"
#include "tests/support/settings_guards.h"
#include "tests/support/temp_folder.h"

using test_support::TempDir;

using namespace config;

namespace {

// Gives the same six-byte head that saved files start with, so the encoded cases can splice
// another version or magic onto its tail.
std::string Encode(std::string_view text) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(Codec::GetCodec(3).Encode(
      "EV", 0x30000, reinterpret_cast<const uint8_t*>(text.data()), text.size(), out));
  return std::string(out.begin(), out.end());
}

TEST(SettingsTextFile, PlainFileCases) {
  struct Case {
    const char* name;
    std::string content;
    bool result;
    const char* key;
    const char* text;  // expected GetString
    SettingType type;
  };
  // A missing key reads as "<NULL>" with XENV_NONE; an existing integer keeps its type, so text
  // "x" reads as 0; T wraps to signed 16 bits: 70000 - 65536 = 4464, 40000 - 65536 = -25536; a bad
  // line makes the load answer false, yet later lines still land.
  const Case cases[] = {
      {"single line without line feed", "S:a:b", true, "a", "b", XENV_TEXT},
      {"value with colons", "S:start_page:http://127.0.0.1:8080/launcher/launcher.html\n", true,
       "start_page", "http://127.0.0.1:8080/launcher/launcher.html", XENV_TEXT},
      {"text read into an existing integer", "N:a:5\nS:a:x\n", true, "a", "0", XENV_INT},
      {"unknown letter skipped", "X:a:1\nN:b:2\n", true, "b", "2", XENV_INT},
      {"malformed line is passed over", "N:a:1\nbroken\nN:b:2\n", false, "b", "2", XENV_INT},
      {"short line is passed over", "N:a:1\nS:\nN:b:2\n", false, "b", "2", XENV_INT},
      {"T keeps the low 16 bits", "T:t:70000\n", true, "t", "4464", XENV_INT},
      {"T is signed", "T:t:40000\n", true, "t", "-25536", XENV_INT},
      {"short vector", "V:v:1;2\n", true, "v", "1.000000;2.000000;0.000000", XENV_VECTOR},
      {"quaternion", "Q:q:1;2;3;4.5\n", true, "q", "1.000000;2.000000;3.000000;4.500000",
       XENV_QUATERNION},
      {"float", "F:f:-0.25\n", true, "f", "-0.250000", XENV_FLOAT},
      {"CR LF in text mode", "S:a:b\r\nN:n:3\r\n", true, "a", "b", XENV_TEXT},
      {"empty lines skipped", "\n\nN:n:3\n\n", true, "n", "3", XENV_INT},
      {"text ends at a zero byte", std::string("S:a:b\0\nN:n:1\n", 12), true, "n", "<NULL>",
       XENV_NONE},
      {"empty key", "S::v\n", true, "", "v", XENV_TEXT},
      {"separator not looked at", "N#k:4\n", true, "k", "4", XENV_INT},
      {"empty file", "", true, "a", "<NULL>", XENV_NONE},
  };
  for (const Case& c : cases) {
    TempDir dir;
    SettingsTree env;
    EXPECT_EQ(env.LoadFromFile(dir.Write("data.dll", c.content), false), c.result) << c.name;
    EXPECT_EQ(env.GetString(c.key), c.text) << c.name;
    EXPECT_EQ(env.GetType(c.key), c.type) << c.name;
  }
}

// A line the reader cannot read costs that line only, and says so with the file and the line
// number (counted as an editor does, empty lines included), never with the line's text.
TEST(SettingsTextFile, UnreadableLinesAreLoggedWithFileAndLineAndPassedOver) {
  struct Case {
    const char* name;
    std::string content;
    bool encoded;
    std::vector<int> unread;
  };
  // One byte over kMaxKeyLength gives a line that parses but cannot be stored, and it is reported
  // like a malformed one.
  const std::string unstorable(SettingsTree::kMaxKeyLength + 1, 'k');
  const Case cases[] = {
      {"key = value line",
       "N:a:1\nupdate.public_key = secret\nS:update.public_key:KEY\n",
       false,
       {2}},
      {"CR LF, empty lines and an unstorable key",
       "N:a:1\r\n\r\nS:" + unstorable + ":secret\r\nshort\r\nS:update.public_key:KEY\r\n",
       false,
       {3, 4}},
      {"encoded file", Encode("N:a:1\nbroken secret\nS:update.public_key:KEY\n"), true, {2}},
      {"unknown letter is no error", "N:a:1\nX:k:secret\nS:update.public_key:KEY\n", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test_support::RecordingLog log;
    test_support::ScopedReportLog reportLog(&log);
    SettingsTree env;
    const std::string file = dir.Write("launcher.opt", c.content);
    // Load answers true only when no line was skipped; an unknown letter is passed over without a
    // log line and does not count as skipped.
    EXPECT_EQ(env.LoadFromFile(file, c.encoded), c.unread.empty());
    EXPECT_EQ(env.GetInt("a", 0), 1);
    EXPECT_EQ(env.GetString("update.public_key"), "KEY");  // the line after is still read
    ASSERT_EQ(log.lines().size(), c.unread.size()) << log.Dump();
    for (const int number : c.unread) {
      EXPECT_TRUE(log.Has(3, "Settings file " + file + ", line " + std::to_string(number) +
                                 " cannot be read and is skipped (lines are LETTER:key:value)"))
          << log.Dump();
    }
    EXPECT_EQ(log.Dump().find("secret"), std::string::npos) << log.Dump();
  }
}

TEST(SettingsTree, RemoveTakesTheEntryAndEmptyBranchesAway) {
  SettingsTree env;
  env.SetString("update.public_key", "");
  env.SetInt("update.launcher.alarm", 1);
  env.SetString("lone.branch.key", "x");
  env.SetInt("parent", 3);
  env.SetInt("parent.child", 4);

  env.Remove("update.public_key");
  EXPECT_FALSE(env.HasKey("update.public_key"));  // an empty text is no longer "present"
  EXPECT_EQ(env.GetInt("update.launcher.alarm", 0), 1);
  env.Remove("lone.branch.key");
  EXPECT_FALSE(env.HasKey("lone"));  // the branches that held only it went too
  // Removing a key that also has children clears only its own value; the branch stays for
  // parent.child.
  env.Remove("parent");
  EXPECT_EQ(env.GetType("parent"), XENV_NONE);
  EXPECT_EQ(env.GetInt("parent.child", 0), 4);  // entries below stay
  env.Remove("absent.key");                     // nothing to do
  EXPECT_EQ(env.GetInt("parent.child", 0), 4);
}

TEST(SettingsTextFile, MissingFileFails) {
  TempDir dir;
  SettingsTree env;
  EXPECT_FALSE(env.LoadFromFile(dir.File("absent"), false));
  EXPECT_FALSE(env.LoadFromFile(dir.File("absent"), true));
}

TEST(SettingsTextFile, EncodedFileCases) {
  struct Case {
    const char* name;
    std::string content;
    bool result;
    const char* expectA;
  };
  const std::string head("EV\x00\x00\x03\x00", 6);
  // The head alone is a valid empty file; CR is kept because encoded data is not read in text
  // mode; another version, another magic, a cut head or a payload cut at 12 bytes all fail and
  // leave "a" unset.
  const Case cases[] = {
      {"header alone holds no entries", head, true, "<NULL>"},
      {"lines", Encode("S:a:x\nN:b:1\n"), true, "x"},
      {"CR stays part of the value", Encode("S:a:x\r\n"), true, "x\r"},
      {"other version", std::string("EV\x00\x00\x02\x00", 6) + Encode("S:a:x\n").substr(6), false,
       "<NULL>"},
      {"other magic", "XV" + Encode("S:a:x\n").substr(2), false, "<NULL>"},
      {"shorter than the header", std::string("EV\x00\x00", 4), false, "<NULL>"},
      {"damaged payload", Encode("S:a:x\n").substr(0, 12), false, "<NULL>"},
      {"plain text is not encoded", "S:a:x\n", false, "<NULL>"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    SettingsTree env;
    EXPECT_EQ(env.LoadFromFile(dir.Write("data.00Z", c.content), true), c.result) << c.name;
    EXPECT_EQ(env.GetString("a"), c.expectA) << c.name;
  }
}

// Records each visited entry as type letter, key and value text, so two stores compare as ordered
// lists of strings.
class Collect : public SettingsTree::SettingsVisitor {
 public:
  std::vector<std::string> seen;
  void OnString(const std::string& k, const std::string& t) override {
    seen.push_back("S" + k + "=" + t);
  }
  void OnFloat(const std::string& k, float v) override {
    seen.push_back("F" + k + "=" + std::to_string(v));
  }
  void OnVector(const std::string& k, float x, float y, float z) override {
    seen.push_back("V" + k + "=" + std::to_string(x) + std::to_string(y) + std::to_string(z));
  }
  void OnQuaternion(const std::string& k, float x, float y, float z, float w) override {
    seen.push_back("Q" + k + "=" + std::to_string(x) + std::to_string(y) + std::to_string(z) +
                   std::to_string(w));
  }
  void OnInt(const std::string& k, int32_t v) override {
    seen.push_back("N" + k + "=" + std::to_string(v));
  }
};

TEST(SettingsTextFile, SavedFileLoadsBackEqual) {
  TempDir dir;
  SettingsTree saved;
  saved.SetString("auto_checking.last_question_day", "1734236400");
  saved.SetString("start_page", "http://127.0.0.1:8080/a:b");
  saved.SetString("empty", "");
  // 5000 + 1 + 3000 = 8001 bytes with a colon inside, which must come back whole.
  saved.SetString("long.text", std::string(5000, 'L') + ":" + std::string(3000, 'M'));  // over 1023
  saved.SetInt("logging.level", -7);
  saved.SetInt("a", 1);
  // "a" holds a value and also has the child "a.b"; both must survive.
  saved.SetInt("a.b", 2);
  saved.SetFloat("f", 2.5f);
  saved.SetVector("v", 1.5f, -2, 3.25f);
  saved.SetQuaternion("q", 0.5f, 1, -1, 4);
  saved.SetString("crlf", "x\r");
  ASSERT_TRUE(saved.SaveToFile(dir.File("launcher_conf.temp")));

  const std::string bytes = dir.Read("launcher_conf.temp");
  ASSERT_GE(bytes.size(), 6u);
  EXPECT_EQ(bytes.substr(0, 6), std::string("EV\x00\x00\x03\x00", 6));
  // A successful save leaves no side file with the ".new" suffix next to the target.
  EXPECT_FALSE(std::filesystem::exists(dir.File("launcher_conf.temp.new")));

  SettingsTree loaded;
  ASSERT_TRUE(loaded.LoadFromFile(dir.File("launcher_conf.temp"), true));
  Collect a, b;
  // Eleven Set calls give eleven entries, the empty text included.
  EXPECT_EQ(saved.Visit(a), 11);
  loaded.Visit(b);
  EXPECT_EQ(a.seen, b.seen);
  EXPECT_EQ(loaded.GetType("a"), XENV_INT);
  EXPECT_EQ(loaded.GetType("f"), XENV_FLOAT);
  EXPECT_EQ(loaded.GetString("long.text").size(), 8001u);
}

TEST(SettingsTextFile, EntriesTheLineFormCannotCarryAreLeftOut) {
  TempDir dir;
  SettingsTree saved;
  saved.SetString("before", "1");
  // Values holding LF or a zero byte and keys holding a colon cannot be one line, so the save
  // leaves them out and keeps "before" and "zafter" readable.
  saved.SetString("multi", "line one\nline two");
  saved.SetString("nl", std::string_view("a\nb"));
  saved.SetString("zero", std::string_view("a\0b", 3));
  saved.SetString("key:colon", "v");
  saved.SetString("zafter", "2");
  ASSERT_TRUE(saved.SaveToFile(dir.File("state")));
  SettingsTree loaded;
  ASSERT_TRUE(loaded.LoadFromFile(dir.File("state"), true));  // the file stays readable whole
  EXPECT_EQ(loaded.GetString("before"), "1");
  EXPECT_EQ(loaded.GetString("zafter"), "2");
  EXPECT_FALSE(loaded.HasKey("multi"));
  EXPECT_FALSE(loaded.HasKey("nl"));
  EXPECT_FALSE(loaded.HasKey("zero"));
  // The colon key is not cut down to a shorter key "key" either.
  EXPECT_FALSE(loaded.HasKey("key"));
}

TEST(SettingsTextFile, EmptyStoreSavesTheHeaderAlone) {
  TempDir dir;
  SettingsTree empty;
  ASSERT_TRUE(empty.SaveToFile(dir.File("s")));
  // An empty store still writes the six-byte head, which loads as an empty file.
  EXPECT_EQ(dir.Read("s"), std::string("EV\x00\x00\x03\x00", 6));
}

TEST(SettingsTextFile, SaveReplacesTheFileAndFailsWithoutHarm) {
  TempDir dir;
  SettingsTree first;
  first.SetInt("n", 1);
  ASSERT_TRUE(first.SaveToFile(dir.File("s")));
  SettingsTree second;
  second.SetInt("m", 2);
  // The second save replaces the file whole, so "n" from the first is gone.
  ASSERT_TRUE(second.SaveToFile(dir.File("s")));
  SettingsTree loaded;
  ASSERT_TRUE(loaded.LoadFromFile(dir.File("s"), true));
  EXPECT_FALSE(loaded.HasKey("n"));
  EXPECT_EQ(loaded.GetInt("m", 0), 2);
  // A folder that does not exist cannot take the file.
  EXPECT_FALSE(second.SaveToFile(dir.File("no/such/folder/s")));
}

TEST(SettingsTextFile, LoadIsAppliedUnderTheStoreRules) {
  SettingsTree env;
  env.SetInt("logging.level", 3);
  // The text line takes the existing integer type of logging.level, so "1" is stored as the
  // integer 1.
  EXPECT_TRUE(ApplyConfigText(env, "S:logging.level:1\n"));
  EXPECT_EQ(env.GetType("logging.level"), XENV_INT);
  EXPECT_EQ(env.GetInt("logging.level", 0), 1);
}

}  // namespace

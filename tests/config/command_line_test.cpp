/*
 * Checks SplitArguments, which cuts text into tokens at given separator characters, and
 * SettingsTree::ImportCommandLine, which turns the /key:value switches of a command line into
 * settings. The first token of an imported line is taken as the program and skipped. The process's
 * own line is always stored under app.cmdline. A missing setting reads back as "<NULL>" with type
 * XENV_NONE.
 */
#include "config/command_line.h"

#include <gtest/gtest.h>

#include "config/settings_tree.h"

using namespace config;

namespace {

using Tokens = std::vector<std::string>;

TEST(SplitArguments, Cases) {
  struct Case {
    const char* text;
    const char* separators;
    bool quotes;
    bool keepEmpty;
    Tokens expected;
  };
  // With quotes on, double quotes group a token, an unclosed quote runs to the end, and a
  // backslash takes the next character literally, so C:\dir loses its backslash. With quotes off,
  // both are ordinary characters. keepEmpty keeps the empty token between two separators, and for
  // empty text it yields one empty token instead of none.
  const Case cases[] = {
      {"a;;b", ";", false, true, {"a", "", "b"}},
      {"a;;b", ";", false, false, {"a", "b"}},
      {"a;\nb", ";\n", true, true, {"a", "", "b"}},
      {"a b\tc", " ", true, false, {"a", "b\tc"}},
      {"x \"two words\" y", " ", true, false, {"x", "two words", "y"}},
      {"\"ab\"cd", " ", true, false, {"ab", "cd"}},  // a closing quote ends the token
      {"\"\"", " ", true, true, {"", ""}},           // the empty quoted token, then the end
      {"a\\ b", " ", true, false, {"a b"}},
      {"C:\\dir", " ", true, false, {"C:dir"}},
      {"end\\", " ", true, false, {"end"}},  // a pending escape at the end is dropped
      {"\"open run; x", ";", true, false, {"open run; x"}},
      {"q\"a;b\"", ";", false, false, {"q\"a", "b\""}},  // quotes off: ordinary characters
      {"a\\;b", ";", false, false, {"a\\", "b"}},
      {"", " ", true, false, {}},
      {"", ";", true, true, {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SplitArguments(c.text, c.separators, c.quotes, c.keepEmpty), c.expected)
        << "[" << c.text << "]";
  }
}

class ImportCommandLine : public ::testing::Test {
 protected:
  const std::string own_ = "launcher.exe /own:1";  // the process's command line
};

TEST_F(ImportCommandLine, StoresSwitchesAsSettings) {
  SettingsTree env;
  // The result, 2, counts the switches stored; the quoted program path is the skipped first token.
  EXPECT_EQ(
      env.ImportCommandLine(own_, "\"C:\\Games\\Virelda\\launcher.exe\" /account:abc /otp:123"), 2);
  EXPECT_EQ(env.GetString("account"), "abc");
  EXPECT_EQ(env.GetType("account"), XENV_TEXT);
  EXPECT_EQ(env.GetString("otp"), "123");
  EXPECT_EQ(env.GetType("otp"), XENV_TEXT);
  EXPECT_EQ(env.GetString("app.cmdline"), "launcher.exe /own:1");
  EXPECT_FALSE(env.HasKey("own"));  // a given text replaces the process's own
}

TEST_F(ImportCommandLine, SwitchForms) {
  struct Case {
    const char* line;
    int count;
    const char* key;
    const char* text;
    SettingType type;
  };
  // The key ends at the first colon, so an = before it stays in the key, and = splits only when
  // there is no colon. A bare switch stores the integer 1. A repeated key keeps the last value but
  // counts twice. Lone slashes and dash words are not switches.
  const Case cases[] = {
      {"p /full", 1, "full", "1", XENV_INT},
      {"p /a=b:c", 1, "a=b", "c", XENV_TEXT},
      {"p /a=b", 1, "a", "b", XENV_TEXT},
      {"p /key:", 1, "key", "", XENV_TEXT},
      {"p / -x /", 0, "x", "<NULL>", XENV_NONE},
      {"p \"/name:two words\"", 1, "name", "two words", XENV_TEXT},
      {"p /path:C:\\dir", 1, "path", "C:dir", XENV_TEXT},
      {"p /url:http://h:80/x", 1, "url", "http://h:80/x", XENV_TEXT},
      {"p /k:1 /k:2", 2, "k", "2", XENV_TEXT},
      {"/first:1 /second:2", 1, "first", "<NULL>", XENV_NONE},
      {"p\t/tab:1", 0, "tab", "<NULL>", XENV_NONE},  // only the blank separates
      {"p /trail:x\\", 1, "trail", "x", XENV_TEXT},
      {"", 0, "app.cmdline", "launcher.exe /own:1", XENV_TEXT},
  };
  for (const Case& c : cases) {
    SettingsTree env;
    EXPECT_EQ(env.ImportCommandLine(own_, c.line), c.count) << c.line;
    EXPECT_EQ(env.GetString(c.key), c.text) << c.line;
    EXPECT_EQ(env.GetType(c.key), c.type) << c.line;
  }
}

TEST_F(ImportCommandLine, ValuesFollowTheTypeAlreadyStored) {
  SettingsTree env;
  // Stored types win: the integer setting parses 1 as a number, and the text setting keeps a bare
  // switch as the text "1".
  env.SetInt("logging.level", 3);
  env.SetString("mode", "text");
  EXPECT_EQ(env.ImportCommandLine(own_, "p /logging.level:1 /mode"), 2);
  EXPECT_EQ(env.GetType("logging.level"), XENV_INT);
  EXPECT_EQ(env.GetInt("logging.level", 0), 1);
  EXPECT_EQ(env.GetType("mode"), XENV_TEXT);
  EXPECT_EQ(env.GetString("mode"), "1");
}

TEST_F(ImportCommandLine, WithoutTextTakesTheProcessCommandLine) {
  SettingsTree env;
  // With one argument, that line is both the source of switches and the value of app.cmdline; an
  // empty line yields no switches.
  EXPECT_EQ(env.ImportCommandLine(own_), 1);
  EXPECT_EQ(env.GetString("own"), "1");
  EXPECT_EQ(env.GetString("app.cmdline"), own_);
  SettingsTree none;
  EXPECT_EQ(none.ImportCommandLine(""), 0);
}

}  // namespace

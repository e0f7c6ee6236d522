#include "patch/tokens.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct SplitCase {
  const char* name;
  std::string text;
  std::string delimiters;
  std::vector<std::string> tokens;
};

void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.name; }

class SplitTokensTest : public testing::TestWithParam<SplitCase> {};

TEST_P(SplitTokensTest, GivesTheTokens) {
  const SplitCase& c = GetParam();
  EXPECT_EQ(SplitTokens(c.text, c.delimiters), c.tokens) << c.name;
}

using V = std::vector<std::string>;
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitTokensTest,
    testing::Values(
        SplitCase{"empty fields dropped", "a:b::c", ":", V{"a", "b", "c"}},
        SplitCase{"leading and trailing delimiters", "::a:", ":", V{"a"}},
        SplitCase{"quoted run keeps delimiters", "\"x:y\":z", ":", V{"x:y", "z"}},
        SplitCase{"escaped delimiter", "ab\\:c", ":", V{"ab:c"}},
        SplitCase{"trailing backslash loses the token", "abc\\", ":", V{}},
        SplitCase{"earlier tokens survive a trailing backslash", "a:bc\\", ":", V{"a"}},
        SplitCase{"backslash escapes inside quotes", "\"a\\\"b\":c", ":", V{"a\"b", "c"}},
        SplitCase{"closing quote ends the token", "ab\"cd\"ef", ":", V{"abcd", "ef"}},
        SplitCase{"open quote runs to the end", "a:\"b:c", ":", V{"a", "b:c"}},
        SplitCase{"empty quotes give nothing", "\"\":a", ":", V{"a"}},
        SplitCase{"several delimiters", "a=1&b=2", "&=", V{"a", "1", "b", "2"}},
        SplitCase{"lines", "VERSION : 3\nSERVER_LIST : x\n\n", "\n", V{"VERSION : 3", "SERVER_LIST : x"}},
        SplitCase{"backspace erases the byte before it", "ab\bc:d", ":", V{"ac", "d"}},
        SplitCase{"backspace at the start erases nothing", "\b\bab", ":", V{"ab"}},
        SplitCase{"backspaces erase in turn", "abc\b\b:d", ":", V{"a", "d"}},
        SplitCase{"zero byte ends the text", std::string("a:b\0:c", 6), ":", V{"a", "b"}},
        SplitCase{"quoted path as first token", "\"/opt/game dir/run.exe\" -x", "\"", V{"/opt/game dir/run.exe", " -x"}},
        SplitCase{"no delimiters at all", "whole", "", V{"whole"}},
        SplitCase{"empty text", "", ":", V{}}),
    [](const testing::TestParamInfo<SplitCase>& info) { return "Case" + std::to_string(info.index); });

TEST(SplitTokens, AppendsToTheList) {
  std::vector<std::string> out{"kept"};
  SplitTokens("a:b", ":", out);
  EXPECT_EQ(out, (std::vector<std::string>{"kept", "a", "b"}));
}

TEST(SplitTokens, LongTextWithBackspacesIsWhole) {
  std::string text(2000, 'x');
  text += "\b:y";
  const auto tokens = SplitTokens(text, ":");
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_EQ(tokens[0], std::string(1999, 'x'));
  EXPECT_EQ(tokens[1], "y");
}

TEST(SplitTokens, SurvivesEveryByte) {
  std::string text;
  for (int round = 0; round < 4; ++round) {
    for (int b = 0; b < 256; ++b) text.push_back(static_cast<char>(b));
  }
  std::vector<std::string> tokens = SplitTokens(text, ":\n");
  for (const auto& t : tokens) EXPECT_FALSE(t.empty());
}

}  // namespace

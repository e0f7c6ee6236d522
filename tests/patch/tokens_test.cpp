#include "patch/tokens.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace patch;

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
        SplitCase{"lines", "VERSION : 3\nSERVER_LIST : x\n\n", "\n",
                  V{"VERSION : 3", "SERVER_LIST : x"}},
        SplitCase{"backspace erases the byte before it", "ab\bc:d", ":", V{"ac", "d"}},
        SplitCase{"backspace at the start erases nothing", "\b\bab", ":", V{"ab"}},
        SplitCase{"backspaces erase in turn", "abc\b\b:d", ":", V{"a", "d"}},
        SplitCase{"zero byte ends the text", std::string("a:b\0:c", 6), ":", V{"a", "b"}},
        SplitCase{"quoted path as first token", "\"/opt/game dir/run.exe\" -x", "\"",
                  V{"/opt/game dir/run.exe", " -x"}},
        SplitCase{"no delimiters at all", "whole", "", V{"whole"}},
        SplitCase{"empty text", "", ":", V{}}),
    [](const testing::TestParamInfo<SplitCase>& info) {
      return "Case" + std::to_string(info.index);
    });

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

// Properties over random texts of any bytes (fixed seeds, so a failure repeats).
class SplitTokensProperty : public testing::Test {
 protected:
  // Mostly the bytes the splitter treats specially, the rest any byte at all.
  std::string RandomText(size_t maxLength) {
    static const char kSpecial[] = {':', '\n', '\\', '"', '\b', '\0', 'a', 'b'};
    std::string text(rng_() % (maxLength + 1), '\0');
    for (char& c : text) {
      c = rng_() % 2 ? kSpecial[rng_() % sizeof kSpecial] : static_cast<char>(rng_() % 256);
    }
    return text;
  }
  std::mt19937 rng_{20240611};
};

// Tokens of arbitrary bytes (no backspace: it edits the text before any escape is seen, and no
// zero: it ends the text), each written escaped or quoted and joined by runs of delimiters (or
// none after a quoted one), come back exactly.
TEST_F(SplitTokensProperty, EscapedOrQuotedTokensComeBackWhole) {
  const std::string delimiters = ":\n";
  for (int round = 0; round < 2000; ++round) {
    std::vector<std::string> tokens(rng_() % 6);
    std::string text;
    for (std::string& token : tokens) {
      do {
        token = RandomText(8);
        std::erase_if(token, [](char c) { return c == '\b' || c == '\0'; });
      } while (token.empty());
      text.append(rng_() % 3, delimiters[rng_() % 2]);
      const bool quoted = rng_() % 2;
      if (quoted) text += '"';
      for (char c : token) {
        const bool delimiter = delimiters.find(c) != std::string::npos;
        if (c == '\\' || c == '"' || (delimiter && !quoted)) text += '\\';
        text += c;
      }
      if (quoted) text += '"';
      // A closing quote ends the token by itself; any other token needs a delimiter after it.
      if (!quoted || rng_() % 2) text += delimiters[rng_() % 2];
    }
    EXPECT_EQ(SplitTokens(text, delimiters), tokens) << testing::PrintToString(text);
  }
}

// Without escapes, quotes, backspaces and zeros the tokens are the non-empty runs between
// delimiters, and no token holds a delimiter.
TEST_F(SplitTokensProperty, PlainTextSplitsAtEveryDelimiter) {
  for (int round = 0; round < 2000; ++round) {
    std::string text = RandomText(40);
    std::erase_if(text, [](char c) { return c == '\\' || c == '"' || c == '\b' || c == '\0'; });
    std::vector<std::string> runs(1);
    for (char c : text) {
      if (c == ':' || c == '\n') {
        runs.emplace_back();
      } else {
        runs.back() += c;
      }
    }
    std::erase_if(runs, [](const std::string& r) { return r.empty(); });
    EXPECT_EQ(SplitTokens(text, ":\n"), runs) << testing::PrintToString(text);
  }
}

// For any bytes: a zero byte ends the text, a byte followed by a backspace is as if never
// written, and no token is ever empty.
TEST_F(SplitTokensProperty, ZeroEndsAndBackspaceErasesInAnyText) {
  for (int round = 0; round < 3000; ++round) {
    const std::string text = RandomText(30);
    const std::vector<std::string> tokens = SplitTokens(text, ":\n");
    for (const std::string& t : tokens) EXPECT_FALSE(t.empty()) << testing::PrintToString(text);

    const std::string cut = text.substr(0, text.find('\0'));
    EXPECT_EQ(SplitTokens(cut + '\0' + RandomText(10), ":\n"), SplitTokens(cut, ":\n"))
        << testing::PrintToString(cut);

    char written = static_cast<char>(rng_() % 255 + 1);
    if (written == '\b') written = 'x';
    std::string erased = cut;
    erased.insert(rng_() % (erased.size() + 1), std::string{written, '\b'});
    EXPECT_EQ(SplitTokens(erased, ":\n"), SplitTokens(cut, ":\n"))
        << testing::PrintToString(erased);
  }
}

}  // namespace

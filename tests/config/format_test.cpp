#include "config/format.h"

#include <gtest/gtest.h>

using namespace config;

namespace {

struct Case {
  const char* format;
  std::string expected;
};

TEST(FormatText, PrintfRulesOverTypedArguments) {
  EXPECT_EQ(Format(100, "%d files, %s", 3, "done"), "3 files, done");
  EXPECT_EQ(Format(100, "%08X", 0xBEEFu), "0000BEEF");
  EXPECT_EQ(Format(100, "%08X", -1), "FFFFFFFF");  // an int's 32-bit pattern
  EXPECT_EQ(Format(100, "%5.1f|%-4d|%+d", 2.25, 7, 5), "  2.2|7   |+5");
  EXPECT_EQ(Format(100, "%lld", 5000000000LL), "5000000000");
  EXPECT_EQ(Format(100, "%hd", 70000), "4464");
  EXPECT_EQ(Format(100, "%c%c", 'o', "k"), "ok");
  EXPECT_EQ(Format(100, "%.2s", "abc"), "ab");
  EXPECT_EQ(Format(100, "%*d", 4, 1), "   1");
  EXPECT_EQ(Format(100, "%I64d", 7LL), "7");
}

TEST(FormatText, ArgumentsOfAnotherKindAreConverted) {
  EXPECT_EQ(Format(100, "%s", 42), "42");
  EXPECT_EQ(Format(100, "%d", "12abc"), "12");
  EXPECT_EQ(Format(100, "%d", 2.75), "2");
  EXPECT_EQ(Format(100, "%d", 1e300), "9223372036854775807");  // saturates
  EXPECT_EQ(Format(100, "%.1f", "2.5x"), "2.5");
}

TEST(FormatText, PercentBeforeANonConversionGivesTheCharacter) {
  const Case cases[] = {
      {"100%>", "100>"},
      {"<table width=100%>", "<table width=100>"},
      {"50%%", "50%"},
      {"%", ""},
      {"a%", "a"},
      {"%5", ""},
      {"%5>x", ">x"},
      {"%1$d", "$d"},
      {"%y%k", "yk"},
      {"%zu|%lld|%I64u", "1||"},  // length modifiers of both run times are understood
  };
  for (const Case& c : cases) EXPECT_EQ(Format(100, c.format, 1), c.expected) << c.format;
}

TEST(FormatText, HostileFormatsStayBounded) {
  // Conversions without arguments write nothing; %n stores nothing.
  EXPECT_EQ(Format(100, "%s%s%s%s%n"), "");
  EXPECT_EQ(Format(100, "[%s|%d|%n|%s]", "a"), "[a|||]");
  EXPECT_EQ(Format(100, "%d%d%d", 1), "1");
  // Widths and precisions are capped and the result is cut at the limit.
  EXPECT_EQ(Format(kStatusTextLimit, "%9999999d", 5).size(), kStatusTextLimit);
  EXPECT_EQ(Format(kVersionTextLimit, "%.9999999f", 1.0).size(), kVersionTextLimit);
  EXPECT_EQ(Format(kLongTextLimit, "%*d", 2000000000, 1).size(), kLongTextLimit);
  // Below a generous limit the capped fields come out whole: 4,096 wide, or the 309 digits of
  // the largest double with 4,096 decimals.
  EXPECT_EQ(Format(100000, "%-9999999d|", 5), "5" + std::string(4095, ' ') + "|");
  EXPECT_EQ(Format(100000, "%9999999.9999999f", 1e308).size(), 309u + 1 + 4096);
  EXPECT_EQ(Format(100000, "%.9999999f", 0.5), "0.5" + std::string(4095, '0'));
  EXPECT_EQ(Format(kStatusTextLimit, "%*d", -2000000000, 1).size(), kStatusTextLimit);
  EXPECT_EQ(Format(10, "%s", std::string(100, 'x')), std::string(10, 'x'));
  EXPECT_EQ(Format(10, "%f", 1e308).size(), 10u);
  EXPECT_EQ(Format(3, "abcdef"), "abc");
  EXPECT_EQ(Format(0, "abc%d", 1), "");
}

TEST(FormatText, NullTextArgumentPrintsNothing) {
  const char* none = nullptr;
  EXPECT_EQ(Format(100, "[%s]", none), "[]");
}

}  // namespace

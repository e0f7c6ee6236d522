/*
 * Checks ParseRequestLine on lines the launcher sends and on lines it must refuse, and checks
 * PrintableExcerpt. Each accepted line is compared field by field. Each refused line must also
 * give a non-empty reason, and PrintableExcerpt keeps control and high bytes readable in the
 * failure message.
 */
#include "server/request_parser.h"

#include <gtest/gtest.h>

using server::ParseRequestLine;
using server::Request;

TEST(RequestParser, RequestsTheLauncherSends) {
  // The cases show that keywords ignore letter case, a trailing \r and extra spaces are accepted,
  // and the version can be -1 or 2147483647. file_info splits names on ':', drops empty pieces and
  // leaves the version at 0. A blank line parses as Kind::None.
  struct Case {
    std::string line;
    Request::Kind kind;
    std::string app;
    int32_t version;
    std::vector<std::string> names;
  } cases[] = {
      {"QUERY DEMO_TOOLS 3", Request::Kind::Query, "DEMO_TOOLS", 3, {}},
      {"query DEMO 12\r", Request::Kind::Query, "DEMO", 12, {}},
      {"QUERY DEMO -1", Request::Kind::Query, "DEMO", -1, {}},
      {"QUERY  DEMO   2147483647", Request::Kind::Query, "DEMO", 2147483647, {}},
      {"check_list DEMO_LOCAL 0", Request::Kind::CheckList, "DEMO_LOCAL", 0, {}},
      {"file_info DEMO data/a.bin:K J(Y1$8:",
       Request::Kind::FileInfo,
       "DEMO",
       0,
       {"data/a.bin", "K J(Y1$8"}},
      {"file_info DEMO ::x", Request::Kind::FileInfo, "DEMO", 0, {"x"}},
      {"", Request::Kind::None, "", 0, {}},
      {"   ", Request::Kind::None, "", 0, {}},
  };
  for (const Case& c : cases) {
    Request r;
    std::string reason;
    // ASSERT stops at the first refused line, so the fields of an unfilled Request are never
    // compared.
    ASSERT_TRUE(ParseRequestLine(c.line, r, reason)) << c.line << ": " << reason;
    EXPECT_EQ(r.kind, c.kind) << c.line;
    EXPECT_EQ(r.appName, c.app) << c.line;
    EXPECT_EQ(r.version, c.version) << c.line;
    EXPECT_EQ(r.names, c.names) << c.line;
  }
}

TEST(RequestParser, MalformedLinesAreRefused) {
  // The NUL case needs the length-13 constructor, because a plain literal would end at the \0 and
  // drop it.
  const std::string cases[] = {
      "QUERY DEMO abc",
      "QUERY DEMO 12x",
      "QUERY DEMO 2147483648",
      "QUERY DEMO",
      "QUERY",
      "QUERY DEMO +1",
      "QUERY DE/MO 1",
      "GET / HTTP/1.0",
      std::string("QUERY DEMO 1\0", 13),
      "QUERY DEMO 1\x01",
      "QUERY D\xC3\xA9MO 1",
      "file_info DEMO",
  };
  for (const std::string& line : cases) {
    Request r;
    std::string reason;
    EXPECT_FALSE(ParseRequestLine(line, r, reason)) << server::PrintableExcerpt(line);
    EXPECT_FALSE(reason.empty());
  }
}

TEST(RequestParser, ExcerptShowsOutsideBytesEscapedAndCut) {
  // NUL, 0xFF and the backslash itself all become \xNN, so the escaped text stays unambiguous.
  // With a limit of 10, 100 x's become 10 x's plus "...".
  EXPECT_EQ(server::PrintableExcerpt(std::string("a\0\xFF\\b", 5)), "a\\x00\\xFF\\x5Cb");
  EXPECT_EQ(server::PrintableExcerpt(std::string(100, 'x'), 10), std::string(10, 'x') + "...");
}

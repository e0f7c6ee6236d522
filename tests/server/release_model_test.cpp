/*
 * Tests the release list format and its loader. A FormRelease written by FormatReleaseList must
 * parse back the same. A damaged list must fail with an error naming its line. Check lists of
 * name, checksum and size are parsed separately. LoadRelease reads one .release file per form plus
 * one .check file per listed version.
 */
#include "server/release_model.h"

#include <gtest/gtest.h>

#include "server_test_support.h"

using server::FormRelease;
using server::ParseReleaseList;

TEST(ReleaseModel, ListTextRoundTrips) {
  FormRelease f;
  f.appName = "DEMO_TOOLS";
  f.mirrors = {"'http'a/p", "'ftp'b:21/p"};
  f.launcherName = "Virelda.exe";
  // The second version carries the continue mark, which must survive the round trip.
  f.versions = {{2, false}, {3, true}};
  f.files = {server_test::File(2, "Virelda.exe", 40, "00000A00", "/tools/2/"),
             server_test::File(3, "x y.dll", 41, "00000A01", "/tools/3/")};
  // The published name is set equal to the plain name, so the expected line below keeps the space
  // as written.
  f.files[1].publishedName = "x y.dll";
  FormRelease back;
  std::string error;
  ASSERT_TRUE(ParseReleaseList(server::FormatReleaseList(f), back, error)) << error;
  EXPECT_EQ(back.appName, f.appName);
  EXPECT_EQ(back.mirrors, f.mirrors);
  EXPECT_EQ(back.launcherName, f.launcherName);
  ASSERT_EQ(back.versions.size(), 2u);
  EXPECT_TRUE(back.versions[1].continueMark);
  ASSERT_EQ(back.files.size(), 2u);
  EXPECT_EQ(back.files[1].FileLine(), f.files[1].FileLine());
  EXPECT_EQ(back.files[1].FileLine(), "x y.dll:3:41:00000A01:21:0000ABCD:/tools/3/");
}

TEST(ReleaseModel, DamagedListsAreRefusedWithTheLine) {
  const std::string head = "app\tDEMO\nversion\t1\n";
  const std::string file = "file\t1\ta\ta\t1\t00000001\t1\t00000001\t/1/\n";
  struct Case {
    std::string text;
    std::string line;
  } cases[] = {
      {"version\t1\n", "no app"},
      {"app\tDE MO\n", "line 1"},
      {head + "version\t1\n", "line 3"},  // not ascending
      {head + "version\t0\n", "line 3"},
      {head + "file\t2\ta\ta\t1\t00000001\t1\t00000001\t/2/\n", "line 3"},  // unlisted version
      {head + "file\t1\ta\ta:b\t1\t00000001\t1\t00000001\t/1/\n", "line 3"},
      {head + "file\t1\ta\ta\t1\t0000001\t1\t00000001\t/1/\n", "line 3"},
      {head + "file\t1\ta\ta\t-1\t00000001\t1\t00000001\t/1/\n", "line 3"},
      {head + "file\t1\ta\ta\t99999999999\t00000001\t1\t00000001\t/1/\n", "line 3"},
      {head + "mirror\t'http'a b\n", "line 3"},
      {head + file + "bogus\n", "line 4"},
      {std::string("app\tDEMO\n\0\n", 11), "line 2"},
  };
  // Each error must contain its case's marker: a line number counted from 1, or "no app" when the
  // list lacks an app line.
  for (const Case& c : cases) {
    FormRelease f;
    std::string error;
    EXPECT_FALSE(ParseReleaseList(c.text, f, error)) << c.text;
    EXPECT_NE(error.find(c.line), std::string::npos) << error;
  }
  FormRelease f;
  std::string error;
  // Comment lines starting with '#' and blank lines are accepted ahead of the header.
  EXPECT_TRUE(ParseReleaseList("# comment\n\n" + head + file, f, error)) << error;
}

TEST(ReleaseModel, CheckListParsing) {
  std::vector<server::CheckEntry> entries;
  std::string error;
  // A name may contain a space or a slash, and a size of 0 is accepted.
  ASSERT_TRUE(server::ParseCheckList("a b:0000000A:3\nc/d:FFFFFFFF:0\n", entries, error));
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "a b");
  EXPECT_EQ(entries[1].checksum, "FFFFFFFF");
  // These are refused: a missing size, a lowercase checksum, an empty name and a non-numeric size.
  for (const char* bad : {"a:0000000A\n", "a:0000000a:3\n", ":0000000A:3\n", "a:0000000A:x\n"}) {
    EXPECT_FALSE(server::ParseCheckList(bad, entries, error)) << bad;
  }
}

TEST(ReleaseModel, LoadReleaseReadsEveryForm) {
  server_test::TempDir dir;
  // Under the root, forms live in lists/<app>.release and their check lists in
  // lists/<app>/<version>.check.
  server_test::WriteFile(dir / "lists/DEMO.release",
                         "app\tDEMO\nmirror\t'http'm/p\nversion\t1\n"
                         "file\t1\ta\ta\t1\t00000001\t1\t00000001\t/1/\n");
  server_test::WriteFile(dir / "lists/DEMO/1.check", "a:00000001:1\n");
  server_test::WriteFile(dir / "lists/OTHER.release", "app\tOTHER\nversion\t1\n");
  server::Release release;
  std::string error;
  // Every listed version needs its check file, and the error names the missing path.
  EXPECT_FALSE(server::LoadRelease(dir.path(), release, error)) << "OTHER lacks its check list";
  EXPECT_NE(error.find("OTHER/1.check"), std::string::npos) << error;
  // An empty check file counts as present.
  server_test::WriteFile(dir / "lists/OTHER/1.check", "");
  ASSERT_TRUE(server::LoadRelease(dir.path(), release, error)) << error;
  EXPECT_EQ(release.forms.size(), 2u);
  EXPECT_EQ(release.forms["DEMO"].checkLists[1].size(), 1u);
}

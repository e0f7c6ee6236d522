/*
 * Tests ServedRelease, which is built from a Release of forms and answers three kinds of request.
 * Query offers the files newer than the launcher's version, stopping at a continue mark. FileInfo
 * gives the records of named files as of a checked version. CheckList returns an 8-byte header
 * holding a version and a chunk size, followed by the list, which is compressed when long. Most
 * cases run against Demo's history with its two continue marks. Build also refuses a release whose
 * check lists contradict its file records.
 */
#include "server/reply_composer.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>

#include "server_test_support.h"
#include "storage/compressed_block.h"

using server::CheckEntry;
using server::FormRelease;
using server::Release;
using server::ServedRelease;
using server_test::File;

namespace {

// DEMO: 12 {a, b}; 13 (continue) a changed; 14 b changed, c new; 15 (continue) nothing
// changed; 16 c removed; 17 b changed.
FormRelease Demo() {
  FormRelease f;
  f.appName = "DEMO";
  f.mirrors = {"'http'mirror1/patch", "'ftp'mirror2/patch"};
  // Versions 13 and 15 carry continue marks.
  f.versions = {{12, false}, {13, true}, {14, false}, {15, true}, {16, false}, {17, false}};
  f.files = {
      File(12, "data/a.bin", 512, "00001F3C", "/12/"), File(12, "b.txt", 10, "00000010", "/12/"),
      File(13, "data/a.bin", 520, "00001F40", "/13/"), File(14, "b.txt", 11, "00000011", "/14/"),
      File(14, "c.txt", 7, "00000007", "/14/"),        File(17, "b.txt", 12, "00000012", "/17/")};
  f.checkLists[12] = {{"data/a.bin", "00001F3C", 512}, {"b.txt", "00000010", 10}};
  f.checkLists[13] = {{"data/a.bin", "00001F40", 520}, {"b.txt", "00000010", 10}};
  f.checkLists[14] = {
      {"data/a.bin", "00001F40", 520}, {"b.txt", "00000011", 11}, {"c.txt", "00000007", 7}};
  // Version 15 changed nothing, so its check list is identical to 14's.
  f.checkLists[15] = f.checkLists[14];
  f.checkLists[16] = {{"data/a.bin", "00001F40", 520}, {"b.txt", "00000011", 11}};
  f.checkLists[17] = {{"data/a.bin", "00001F40", 520}, {"b.txt", "00000012", 12}};
  return f;
}

std::shared_ptr<const ServedRelease> Serve(std::vector<FormRelease> forms) {
  Release release;
  for (FormRelease& f : forms) release.forms[f.appName] = std::move(f);
  std::string error;
  auto served = ServedRelease::Build(std::move(release), error);
  EXPECT_TRUE(served) << error;
  return served;
}

// Each mirror follows "SERVER_LIST : ", and the mirrors are joined by ':'.
const std::string kServers = "SERVER_LIST : 'http'mirror1/patch:'ftp'mirror2/patch\n";

}  // namespace

TEST(ReplyComposer, QueryAnswersTheNewestEntriesUpToTheNextPass) {
  auto served = Serve({Demo()});
  const std::string a13 = "data/a.bin:13:520:00001F40:261:0000ABCD:/13/\n";
  const std::string b12 = "b.txt:12:10:00000010:6:0000ABCD:/12/\n";
  const std::string b14 = "b.txt:14:11:00000011:6:0000ABCD:/14/\n";
  const std::string c14 = "c.txt:14:7:00000007:4:0000ABCD:/14/\n";
  const std::string b17 = "b.txt:17:12:00000012:7:0000ABCD:/17/\n";
  // At or beyond the newest version, the reply names that version and the mirrors and lists no
  // files.
  const std::string current = "VERSION : 17\n" + kServers + "\n";
  struct Case {
    int32_t version;
    std::string reply;
  } cases[] = {
      // Below the mark at 13: the pass stops there, in publication order.
      {-1, kServers + b12 + a13 + "continue ...\n\n"},
      {0, kServers + b12 + a13 + "continue ...\n\n"},
      {12, kServers + a13 + "continue ...\n\n"},
      // The next pass stops at the mark at 15 and offers what 14 changed.
      {13, kServers + b14 + c14 + "continue ...\n\n"},
      // From 14 the mark at 15 would carry nothing: passed over, the pass runs to 17, and
      // c.txt, gone since 16, is not offered.
      {14, kServers + b17 + "\n"},
      {16, kServers + b17 + "\n"},
      {17, current},
      {99, current},
  };
  for (const Case& c : cases) {
    // For example, from version 12 only data/a.bin changed in 13, and 13 is marked, so the reply
    // is a13 followed by "continue ...". From 0, b.txt from 12 is offered first because the pass
    // also covers 12.
    EXPECT_EQ(*served->Query("DEMO", c.version), c.reply) << "version " << c.version;
  }
  // An unknown form, and a form named with the wrong case, both get just the empty line.
  EXPECT_EQ(*served->Query("DEMO_LOCAL", 1), "\n\n");
  EXPECT_EQ(*served->Query("demo", 1), "\n\n") << "application names are exact";
}

TEST(ReplyComposer, LauncherEntryComesLastAndNoReplyHoldsAnInnerEmptyLine) {
  FormRelease tools;
  tools.appName = "DEMO_TOOLS";
  tools.mirrors = {"'http'127.0.0.1:8080/patch", "'ftp'user:pw@host/x\\y"};
  tools.launcherName = "Virelda.exe";
  tools.versions = {{3, false}};
  tools.files = {File(3, "Virelda.exe", 100, "00000100", "/tools/3/"),
                 File(3, "tool.dll", 50, "00000050", "/tools/3/")};
  tools.checkLists[3] = {{"Virelda.exe", "00000100", 100}, {"tool.dll", "00000050", 50}};
  auto served = Serve({tools});
  std::string reply = *served->Query("DEMO_TOOLS", 2);
  // Inside a mirror, each ':' is escaped as three backslashes and a colon, and each backslash
  // becomes four backslashes. Virelda.exe is first in the files but comes after tool.dll in the
  // reply.
  EXPECT_EQ(reply,
            "SERVER_LIST : 'http'127.0.0.1\\\\\\:8080/patch:'ftp'user\\\\\\:pw@host/x\\\\\\\\y\n"
            "tool.dll:3:50:00000050:26:0000ABCD:/tools/3/\n"
            "Virelda.exe:3:100:00000100:51:0000ABCD:/tools/3/\n\n");
  // The launcher reads up to the first LF LF, so it may appear only at the end.
  EXPECT_EQ(reply.find("\n\n"), reply.size() - 2);
}

TEST(ReplyComposer, FileInfoAnswersAsOfTheCheckedVersion) {
  auto served = Serve({Demo()});
  const std::string a12 = "data/a.bin:12:512:00001F3C:257:0000ABCD:/12/\n";
  const std::string a13 = "data/a.bin:13:520:00001F40:261:0000ABCD:/13/\n";
  const std::string b12 = "b.txt:12:10:00000010:6:0000ABCD:/12/\n";
  const std::string b14 = "b.txt:14:11:00000011:6:0000ABCD:/14/\n";
  const std::string c14 = "c.txt:14:7:00000007:4:0000ABCD:/14/\n";
  const std::string b17 = "b.txt:17:12:00000012:7:0000ABCD:/17/\n";
  const std::vector<std::string> all = {"data/a.bin", "b.txt", "c.txt"};
  struct Case {
    std::optional<int32_t> checked;  // the connection's last check_list version
    std::vector<std::string> names;
    std::string lines;
  } cases[] = {
      // No check list asked: the newest version; names without letter case, each once.
      {std::nullopt, {"DATA/A.BIN", "nothing", "b.txt", "data/a.bin"}, a13 + b17},
      {std::nullopt, {"c.txt"}, ""},  // c.txt left in 16
      // A checked version gets its own lines: older content, and names later versions dropped.
      {12, all, a12 + b12},
      {13, all, a13 + b12},
      {15, {"c.txt", "B.TXT"}, c14 + b14},  // 15 changed nothing: the records of 14
      {16, all, a13 + b14},
      {17, all, a13 + b17},
      // A version never published was refused by the launcher as a list of another version.
      {7, all, a13 + b17},
  };
  for (const Case& c : cases) {
    // Lines follow the order of the names asked, and duplicates are dropped. For example, with
    // version 13 checked, a comes from 13, b still from 12, and c did not exist yet, so it is left
    // out.
    EXPECT_EQ(served->FileInfo("DEMO", c.names, c.checked), kServers + c.lines + "\n")
        << "checked " << c.checked.value_or(-1) << ", first name " << c.names[0];
  }
  // An unknown form gets a bare empty line, without SERVER_LIST.
  EXPECT_EQ(served->FileInfo("NOPE", {"b.txt"}, 12), "\n\n");
}

TEST(ReplyComposer, EveryReplyEndsWithExactlyOneEmptyLine) {
  for (bool mirrors : {true, false}) {
    FormRelease form = Demo();
    // The rule must also hold when there are no mirrors to list.
    if (!mirrors) form.mirrors.clear();
    auto served = Serve({form});
    struct Case {
      const char* what;
      std::string reply;
    } cases[] = {
        {"QUERY, files to offer", *served->Query("DEMO", 16)},
        {"QUERY, nothing newer", *served->Query("DEMO", 17)},
        {"QUERY, unknown form", *served->Query("NOPE", 1)},
        {"file_info, known names", served->FileInfo("DEMO", {"b.txt"})},
        {"file_info, unknown names", served->FileInfo("DEMO", {"nothing", "c.txt"})},
        {"file_info, unknown form", served->FileInfo("NOPE", {"b.txt"})},
    };
    for (const Case& c : cases) {
      // The launcher reads up to the first LF LF: it must come, and only at the very end.
      EXPECT_GE(c.reply.size(), 2u) << c.what << (mirrors ? " with" : " without") << " mirrors";
      EXPECT_EQ(c.reply.find("\n\n"), c.reply.size() - 2)
          << c.what << (mirrors ? " with" : " without") << " mirrors: \"" << c.reply << "\"";
    }
  }
}

TEST(ReplyComposer, CheckListOfExactlyTheAskedVersion) {
  auto served = Serve({Demo()});
  // Version and chunk size are copied out as two 4-byte integers in host byte order, and the body
  // starts at offset 8.
  auto header = [](const std::string& reply, int32_t& version, int32_t& chunk) {
    std::memcpy(&version, reply.data(), 4);
    std::memcpy(&chunk, reply.data() + 4, 4);
    return reply.substr(8);
  };
  int32_t version = 0, chunk = 0;
  std::string body = header(*served->CheckList("DEMO", 12), version, chunk);
  EXPECT_EQ(version, 12);
  EXPECT_EQ(body, "data/a.bin:00001F3C:512\nb.txt:00000010:10\n");
  EXPECT_EQ(chunk, static_cast<int32_t>(body.size()));

  body = header(*served->CheckList("DEMO", 0), version, chunk);
  EXPECT_EQ(version, 0);
  EXPECT_EQ(body, "\n") << "nothing installed: an empty list";
  body = header(*served->CheckList("DEMO", 7), version, chunk);
  EXPECT_EQ(version, 17) << "an unpublished version gets the newest version's header";
  // An unknown form echoes the requested version with an empty list.
  body = header(*served->CheckList("OTHER", 4), version, chunk);
  EXPECT_EQ(version, 4);
  EXPECT_EQ(body, "\n");
}

TEST(ReplyComposer, LongCheckListTravelsAsCompressedBlock) {
  FormRelease f;
  f.appName = "BIG";
  f.mirrors = {"'http'm/p"};
  f.versions = {{1, false}};
  std::string expected;
  for (int i = 0; i < 400; ++i) {
    std::string name = "data/file" + std::to_string(i) + ".bin";
    // All checksums are equal and the names follow one pattern, so the text compresses well. The
    // expected text is built in the same order as the list.
    f.files.push_back(File(1, name, i, "0000" + std::string(4, 'A'), "/1/"));
    f.checkLists[1].push_back({name, "0000AAAA", i});
    expected += name + ":0000AAAA:" + std::to_string(i) + "\n";
  }
  auto served = Serve({f});
  std::string reply = *served->CheckList("BIG", 1);
  int32_t chunk = 0;
  std::memcpy(&chunk, reply.data() + 4, 4);
  // The chunk size counts the bytes after the header, which here are compressed.
  ASSERT_EQ(static_cast<size_t>(chunk), reply.size() - 8);
  // The block being shorter than the plain text shows it was compressed.
  ASSERT_LT(reply.size() - 8, expected.size());
  std::string unpacked;
  ASSERT_TRUE(storage::DecompressBlockTo(reinterpret_cast<const uint8_t*>(reply.data() + 8),
                                         reply.size() - 8, unpacked));
  EXPECT_EQ(unpacked, expected);
}

TEST(ReplyComposer, ContradictingListsAreRefused) {
  FormRelease f = Demo();
  // Version 13's check list now disagrees with the version 13 record for data/a.bin, so Build must
  // fail and name that file.
  f.checkLists[13][0].checksum = "00000000";
  Release release;
  release.forms["DEMO"] = f;
  std::string error;
  EXPECT_FALSE(ServedRelease::Build(release, error));
  EXPECT_NE(error.find("data/a.bin"), std::string::npos) << error;
}

// The exchange a launcher with DEMO 12, DEMO_TOOLS 3 and DEMO_LOCAL 1 installed has with a patch
// server whose release virelda-mkrelease built: the same lines in the same order, with the
// sizes and checksums of the content used.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>

#include "../server/server_socket_client.h"
#include "patch/checksum.h"
#include "server_e2e_support.h"
#include "storage/compressed_block.h"
#include "storage/content_scrambling.h"
#include "tests/support/wait.h"

using namespace patch;

using server_e2e::Patchd;
using server_e2e::RunMkRelease;
using server_e2e::TempDir;
using server_e2e::WriteFile;
using server_test::Client;

namespace {

// Produces repeatable test bytes: byte i is seed + 7·i + i/8, kept to its low eight bits. With 'x'
// (120), i=0 gives 120, and i=8 gives 120+56+1=177, which wraps. Different seeds give different
// contents of the same length.
std::string Content(char seed, size_t size) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>(seed + i * 7 + (i >> 3));
  return s;
}

std::string Checksum(const std::string& data) { return MakeChecksum(data.data(), data.size()); }

// The content is taken by value, so the caller's bytes stay plain. The checksum is over the
// scrambled copy, and ArchiveLine puts it right after the plain size.
std::string ScrambledChecksum(std::string content) {
  storage::ScrambleContent(reinterpret_cast<uint8_t*>(content.data()), content.size());
  return Checksum(content);
}

// The file line of an archive file as the launcher must receive it.
std::string ArchiveLine(const std::string& name, int version, const std::string& content,
                        const std::string& urlPath) {
  // The fields, in order, are: name, version, plain size, checksum of the scrambled content, size
  // and checksum of the compressed block, then the URL path. The block is compressed from the
  // plain content, which matches the mirror file checked in SameRequestsGetTheSameLines.
  std::string block = storage::CompressBlock(content);
  return name + ":" + std::to_string(version) + ":" + std::to_string(content.size()) + ":" +
         ScrambledChecksum(content) + ":" + std::to_string(block.size()) + ":" + Checksum(block) +
         ":" + urlPath;
}

// Before each test, three mkrelease runs build one release folder: DEMO_TOOLS 3 with its launcher
// and one mirror, DEMO 12 with two mirrors, then DEMO 13 added with --continue.
class WorkedExchange : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(tmp_ / "tools3/Virelda.exe", "launcher version 3");
    WriteFile(tmp_ / "demo12/data/a.bin", a12_);
    WriteFile(tmp_ / "demo13/data/a.bin", a13_);
    ASSERT_EQ(RunMkRelease(
                  tmp_, {"--app", "DEMO_TOOLS", "--version", "3", "--build", tmp_ / "tools3",
                         "--launcher", "Virelda.exe", "--mirror", "'http'mirror1/patch", release_}),
              0);
    ASSERT_EQ(RunMkRelease(
                  tmp_, {"--app", "DEMO", "--version", "12", "--build", tmp_ / "demo12", "--mirror",
                         "'http'mirror1/patch", "--mirror", "'ftp'mirror2/patch", release_}),
              0);
    // This run names no mirror, yet the reply for DEMO 13 in ReloadOnHangupAndCleanStopOnTerm
    // still lists both mirrors given for version 12.
    ASSERT_EQ(RunMkRelease(tmp_, {"--app", "DEMO", "--version", "13", "--continue", "--build",
                                  tmp_ / "demo13", release_}),
              0);
  }

  // tmp_ is declared first because members are initialised in declaration order, and release_ is
  // built from tmp_.
  TempDir tmp_;
  const std::string release_ = tmp_ / "release";
  // Both versions of data/a.bin are 512 bytes long, so only their checksums tell them apart.
  const std::string a12_ = Content('x', 512);
  const std::string a13_ = Content('y', 512);
};

}  // namespace

TEST_F(WorkedExchange, SameRequestsGetTheSameLines) {
  Patchd patchd(tmp_, release_);
  ASSERT_GT(patchd.port(), 0) << patchd.log();
  Client launcher(static_cast<uint16_t>(patchd.port()));
  ASSERT_TRUE(launcher.ok());

  // On one connection, replies come back in request order. An application already at its newest
  // version gets VERSION and its server list, with no file lines.
  ASSERT_TRUE(launcher.Send("QUERY DEMO_TOOLS 3\n\n"));
  EXPECT_EQ(launcher.ReadReply(), "VERSION : 3\nSERVER_LIST : 'http'mirror1/patch\n\n");

  ASSERT_TRUE(launcher.Send("QUERY DEMO 12\n\n"));
  // Version 12 is offered only the newest entry of data/a.bin, at version 13 under /13/. The
  // continue ... line comes after the file lines, and of the three runs only version 13 was
  // published with --continue.
  EXPECT_EQ(launcher.ReadReply(), "SERVER_LIST : 'http'mirror1/patch:'ftp'mirror2/patch\n" +
                                      ArchiveLine("data/a.bin", 13, a13_, "/13/") +
                                      "\ncontinue ...\n\n");

  ASSERT_TRUE(launcher.Send("QUERY DEMO_LOCAL 1\n\n"));
  // A form with nothing published gets a reply of only two newlines.
  EXPECT_EQ(launcher.ReadReply(), "\n\n");

  // The download path /patch/13/data/a.bin maps to mirror/13/data/a.bin of the release.
  EXPECT_EQ(server_e2e::ReadFile(release_ + "/mirror/13/data/a.bin"), storage::CompressBlock(a13_));

  ASSERT_TRUE(launcher.Send("check_list DEMO 12\n"));
  // The check_list line orders its fields as name, checksum of the scrambled content, then size,
  // which differs from the file line's order.
  const std::string line = "data/a.bin:" + ScrambledChecksum(a12_) + ":512\n";
  // The expected bytes are four bytes holding 12 (the version asked for), low byte first, then the
  // line's length as four bytes in the same way, then the line. One length byte is enough because
  // the line is shorter than 256 bytes.
  std::string expected("\x0C\0\0\0", 4);
  expected.push_back(static_cast<char>(line.size()));
  expected += std::string(3, '\0') + line;
  EXPECT_EQ(launcher.ReadBytes(expected.size()), expected);
}

TEST_F(WorkedExchange, ReloadOnHangupAndCleanStopOnTerm) {
  Patchd patchd(tmp_, release_);
  ASSERT_GT(patchd.port(), 0) << patchd.log();
  Client launcher(static_cast<uint16_t>(patchd.port()));
  ASSERT_TRUE(launcher.Send("QUERY DEMO 13\n\n"));
  EXPECT_EQ(launcher.ReadReply(),
            "VERSION : 13\nSERVER_LIST : 'http'mirror1/patch:'ftp'mirror2/patch\n\n");

  const std::string a14 = Content('z', 600);
  WriteFile(tmp_ / "demo14/data/a.bin", a14);
  ASSERT_EQ(RunMkRelease(
                tmp_, {"--app", "DEMO", "--version", "14", "--build", tmp_ / "demo14", release_}),
            0);
  // SIGHUP makes the server reload the release. The wait's result isn't asserted; if the reload
  // never logs, the reply check below shows it.
  patchd.child().Signal(SIGHUP);
  std::string reply;
  test_support::WaitUntil(
      [&] { return patchd.log().find("release reloaded") != std::string::npos; },
      std::chrono::milliseconds(2000));
  // The connection opened before the reload sees the new release.
  ASSERT_TRUE(launcher.Send("QUERY DEMO 13\n\n"));
  // Version 14 was published without --continue, so the reply ends after its file line. The
  // connection opened earlier gets the same answer.
  EXPECT_EQ(launcher.ReadReply(), "SERVER_LIST : 'http'mirror1/patch:'ftp'mirror2/patch\n" +
                                      ArchiveLine("data/a.bin", 14, a14, "/14/") + "\n\n");

  // A release that cannot be taken whole is refused: the server keeps serving what it had and
  // says why. A list file gone (an operator's copy in progress) counts like a damaged one.
  const std::string list = release_ + "/lists/DEMO.release";
  const std::string good = server_e2e::ReadFile(list);
  // Each case damages the release and sends SIGHUP. It expects exactly one more "reload failed"
  // line naming the reason, and both forms still answered from the last good release.
  struct Case {
    const char* what;
    std::function<void()> damage;
    const char* why;
  } cases[] = {
      {"damaged list", [&] { WriteFile(list, "garbage\n"); }, "DEMO.release"},
      {"list gone", [&] { std::filesystem::remove(list); },
       "lacks the application name form(s) DEMO "},
      {"tools list gone", [&] { std::filesystem::remove(release_ + "/lists/DEMO_TOOLS.release"); },
       "form(s) DEMO_TOOLS served"},
  };
  // Counts occurrences of text in the log, reading the log afresh at each step. Searching again
  // from at + 1 also counts overlapping matches.
  auto count = [&](const std::string& text) {
    size_t n = 0;
    for (size_t at = patchd.log().find(text); at != std::string::npos;
         at = patchd.log().find(text, at + 1))
      ++n;
    return n;
  };
  const std::string tools = server_e2e::ReadFile(release_ + "/lists/DEMO_TOOLS.release");
  for (const Case& c : cases) {
    // The failure count taken before the signal is the baseline, so failures logged by earlier
    // cases don't count.
    const size_t failed = count("reload failed");
    c.damage();
    patchd.child().Signal(SIGHUP);
    test_support::WaitUntil([&] { return count("reload failed") != failed; },
                            std::chrono::milliseconds(5000));
    const std::string log = patchd.log();
    EXPECT_EQ(count("reload failed"), failed + 1) << c.what << "\n" << log;
    EXPECT_NE(log.find(c.why), std::string::npos) << c.what << "\n" << log;
    // Two queries are pipelined in one send. DEMO 14 and DEMO_TOOLS 3 both come back as current,
    // which they are only in the release loaded before the damage.
    ASSERT_TRUE(launcher.Send("QUERY DEMO 14\n\nQUERY DEMO_TOOLS 3\n\n")) << c.what;
    // Reads until the reply holds two separate blank-line terminators, that is, until the first
    // and last "\n\n" are found at different positions.
    EXPECT_EQ(launcher.ReadUntil([](const std::string& r) {
      return r.find("\n\n") != std::string::npos && r.find("\n\n") != r.rfind("\n\n");
    }),
              "VERSION : 14\nSERVER_LIST : 'http'mirror1/patch:'ftp'mirror2/patch\n\n"
              "VERSION : 3\nSERVER_LIST : 'http'mirror1/patch\n\n")
        << c.what;
    // Both list files are written back after each case, so the next case damages a release that is
    // otherwise whole.
    WriteFile(list, good);
    WriteFile(release_ + "/lists/DEMO_TOOLS.release", tools);
  }

  // A normal stop is expected to return 0 and leave "stopped" in the log.
  EXPECT_EQ(patchd.child().Stop(), 0);
  EXPECT_NE(patchd.log().find("stopped"), std::string::npos);
}

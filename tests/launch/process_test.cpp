/*
 * Tests for the platform process helpers: splitting and quoting Windows-style command lines,
 * finding programs on PATH, the signal pipe's wait results, spawning children that may inherit the
 * pipe's write end, exit codes and termination, opening files through the shell, and environment
 * variables. A SignalPipe is created, handed to Spawn, then has its own write end closed, so that
 * the child holds the only writer and Wait reports what the child does. Each test makes its own
 * temporary folder, and the PATH test and the environment test hold a ScopedEnvironmentVariable
 * guard on the variable they change.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "signing_fixture.h"
#include "tests/support/process_guards.h"
#include "tests/support/temp_folder.h"
#include "tests/support/wait.h"

using test_support::TempDir;

using platform::ChildProcess;
using platform::SignalPipe;
using platform::SplitCommandLine;

namespace {

// The cases cover the splitting rules: a quoted run is one argument even with blanks, a backslash
// not before a quote stays literal, backslash-quote gives a quote, "" gives an empty argument, an
// unclosed quote runs to the end, tabs separate, and a blank line gives no arguments.
TEST(SplitCommandLine, QuotesGroupAndBackslashesStay) {
  struct Case {
    std::string line;
    std::vector<std::string> args;
  } cases[] = {
      {"\"Kestrun.exe\" /a:1 /b", {"Kestrun.exe", "/a:1", "/b"}},
      {"\"C:\\Game Dir\\K.exe\"  /path:C:\\dir\t/x",
       {"C:\\Game Dir\\K.exe", "/path:C:\\dir", "/x"}},
      {"p /name:\"two words\" say\\\"hi\\\"", {"p", "/name:two words", "say\"hi\""}},
      {"p \"\" x", {"p", "", "x"}},
      {"p /open:\"unclosed run", {"p", "/open:unclosed run"}},
      {"   ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

// Any text quoted as one argument splits back to itself, whatever quotes, blanks and backslashes
// it holds (a Windows client's whole command line travels that way to the Wine bridge).
TEST(QuoteCommandLineArgument, SplitsBackToTheSameText) {
  // The texts include trailing backslashes and backslash-quote runs, where quoting must escape
  // carefully; the neighbours "p" and "q" prove that nothing leaks across the quoted argument.
  for (const std::string text :
       {"", "plain", "two words", "\"Kestrun.exe\" /a:\"x y\"", "C:\\dir\\", "end\\\\",
        "back\\\"quote", "\\\"", "\t tab", "\"\""}) {
    EXPECT_EQ(SplitCommandLine("p " + platform::QuoteCommandLineArgument(text) + " q"),
              (std::vector<std::string>{"p", text, "q"}))
        << text;
  }
}

// Delivered as standard output, the write end reaches the child as its descriptor 1 (the Wine
// bridge signals there).
TEST(ChildProcess, TheWriteEndCanBeTheChildsStandardOutput) {
  int error = 0;
  SignalPipe pipe;
  // Chosen before Create, so the pipe is made with descriptor 1 as the child's number.
  pipe.DeliverAsStandardOutput();
  ASSERT_TRUE(pipe.Create(error));
  EXPECT_EQ(pipe.ChildDescriptor(), 1);
  ChildProcess child;
  ASSERT_TRUE(child.Spawn("/bin/sh -c \"printf x\"", &pipe, error));
  // Closed only after Spawn, so the child still gets its copy; afterwards the child is the only
  // writer, and its byte yields Signalled.
  pipe.CloseWriteEnd();
  EXPECT_EQ(pipe.Wait(10000), SignalPipe::WaitResult::Signalled);
  ASSERT_TRUE(child.Wait(10000));
  EXPECT_EQ(child.ExitCode(), 0);
}

TEST(FindProgramOnPath, FindsExecutablesOnlyAndTakesPathsAsGiven) {
  TempDir dir;
  ASSERT_TRUE(signing_test::WriteBytes(dir / "tool", "#!/bin/sh\n"));
  // Only "tool" gets execute bits, so "plain" shows that lookup skips files that cannot be
  // executed.
  chmod((dir / "tool").c_str(), 0755);
  ASSERT_TRUE(signing_test::WriteBytes(dir / "plain", "data"));
  std::filesystem::create_directory(dir / "folder");
  test_support::ScopedEnvironmentVariable keep("PATH");
  int error = 0;
  ASSERT_TRUE(
      platform::SetEnvironmentVariable("PATH", "/no/such/dir:" + dir.path() + ":/bin", error));
  EXPECT_EQ(platform::FindProgramOnPath("tool"), dir / "tool");
  EXPECT_EQ(platform::FindProgramOnPath("sh"), "/bin/sh");
  EXPECT_EQ(platform::FindProgramOnPath("plain"), "");   // not executable
  EXPECT_EQ(platform::FindProgramOnPath("folder"), "");  // not a file
  EXPECT_EQ(platform::FindProgramOnPath("no-such-program"), "");
  // A name that is already a path is checked as given, not searched for on PATH.
  EXPECT_EQ(platform::FindProgramOnPath(dir / "tool"), dir / "tool");
  EXPECT_EQ(platform::FindProgramOnPath(dir / "plain"), "");
  EXPECT_EQ(platform::FindProgramOnPath(""), "");
}

TEST(SignalPipe, SignalTimeOutAndEndAreTold) {
  int error = 0;
  SignalPipe pipe;
  ASSERT_TRUE(pipe.Create(error));
  // This process still holds the write end, so the wait expires instead of seeing the end of the
  // pipe.
  EXPECT_EQ(pipe.Wait(50), SignalPipe::WaitResult::TimedOut);  // a writer exists, nothing written
  const char byte = 1;
  ASSERT_EQ(write(pipe.WriteDescriptor(), &byte, 1), 1);
  EXPECT_EQ(pipe.Wait(1000), SignalPipe::WaitResult::Signalled);
  pipe.CloseWriteEnd();
  // With the only write end closed, the next wait sees the pipe end after the byte already
  // reported.
  EXPECT_EQ(pipe.Wait(1000), SignalPipe::WaitResult::Closed);
  pipe.Close();
  // After Close there is no read end left, so waiting fails.
  EXPECT_EQ(pipe.Wait(10), SignalPipe::WaitResult::Failed);
}

// The write end reaches the child it is given to, under its own number, and no other child.
TEST(ChildProcess, OnlyTheChosenChildInheritsTheWriteEnd) {
  int error = 0;
  SignalPipe pipe;
  ASSERT_TRUE(pipe.Create(error));
  // The shell writes to the write end's descriptor number, which works only where that descriptor
  // was inherited.
  const std::string write =
      "/bin/sh -c \"printf x >&" + std::to_string(pipe.WriteDescriptor()) + "\"";

  ChildProcess stranger;
  ASSERT_TRUE(stranger.Spawn(write, nullptr, error));
  ASSERT_TRUE(stranger.Wait(10000));
  // Spawned with no pipe, so the redirection targets a closed descriptor and the shell fails.
  EXPECT_NE(stranger.ExitCode(), 0);  // the descriptor is closed in that child

  ChildProcess child;
  ASSERT_TRUE(child.Spawn(write, &pipe, error));
  pipe.CloseWriteEnd();
  EXPECT_EQ(pipe.Wait(10000), SignalPipe::WaitResult::Signalled);
  ASSERT_TRUE(child.Wait(10000));
  EXPECT_EQ(child.ExitCode(), 0);
  // The child has exited, so its copy of the write end is gone too.
  EXPECT_EQ(pipe.Wait(10000), SignalPipe::WaitResult::Closed);
}

TEST(ChildProcess, ExitCodesWaitAndTerminate) {
  int error = 0;
  ChildProcess exits;
  ASSERT_TRUE(exits.Spawn("/bin/sh -c \"exit 7\"", nullptr, error));
  EXPECT_TRUE(exits.Wait(10000));
  EXPECT_EQ(exits.ExitCode(), 7);
  // The child was already collected by Wait, so there is no process left to signal.
  EXPECT_FALSE(exits.Terminate(1, error));  // already ended: its code stays
  EXPECT_EQ(error, ESRCH);
  EXPECT_EQ(exits.ExitCode(), 7);

  ChildProcess sleeps;
  ASSERT_TRUE(sleeps.Spawn("/bin/sleep 30", nullptr, error));
  EXPECT_TRUE(sleeps.IsRunning());
  EXPECT_FALSE(sleeps.Wait(50));
  // The ended process reports the code given to Terminate, not a death by signal.
  EXPECT_TRUE(sleeps.Terminate(1, error));
  EXPECT_FALSE(sleeps.IsRunning());
  EXPECT_EQ(sleeps.ExitCode(), 1);
  EXPECT_FALSE(sleeps.KilledBySignal());

  ChildProcess missing;
  EXPECT_FALSE(missing.Spawn("\"no-such-program.exe\" /x", nullptr, error));
  EXPECT_EQ(error, ENOENT);
  // A bare name is never looked up on PATH.
  EXPECT_FALSE(missing.Spawn("sh -c true", nullptr, error));
  EXPECT_EQ(error, ENOENT);
}

TEST(ShellOpen, StartsExecutablesAndReportsMissingTargets) {
  TempDir dir;
  const std::string marker = dir / "ran";
  ASSERT_TRUE(signing_test::WriteBytes(dir / "tool.sh", "#!/bin/sh\ntouch '" + marker + "'\n"));
  chmod((dir / "tool.sh").c_str(), 0755);
  int error = 0;
  ASSERT_TRUE(platform::ShellOpen(dir / "tool.sh", error));
  // ShellOpen can return before the script runs, so the marker is polled for up to five seconds.
  test_support::WaitUntil([&] { return std::filesystem::exists(marker); },
                          std::chrono::milliseconds(5000));
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_FALSE(platform::ShellOpen(dir / "missing.html", error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_FALSE(platform::ShellOpen("", error));
  EXPECT_EQ(error, ENOENT);
}

TEST(Environment, SetReadAndUnset) {
  test_support::ScopedEnvironmentVariable keep("kestrun.exe_RUNNER");
  int error = 0;
  std::string value;
  ASSERT_TRUE(platform::SetEnvironmentVariable("kestrun.exe_RUNNER", "17", error));
  ASSERT_TRUE(platform::GetEnvironmentVariable("kestrun.exe_RUNNER", value));
  EXPECT_EQ(value, "17");
  EXPECT_TRUE(platform::UnsetEnvironmentVariable("kestrun.exe_RUNNER"));
  EXPECT_FALSE(platform::GetEnvironmentVariable("kestrun.exe_RUNNER", value));
  // A name containing '=' cannot be told apart from its value, so it is refused.
  EXPECT_FALSE(platform::SetEnvironmentVariable("a=b", "1", error));
  EXPECT_EQ(error, EINVAL);
}

}  // namespace

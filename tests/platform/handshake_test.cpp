// The start-up handshake with a real client program (the demo client) on this system: the
// channel's number reaches the child through the environment, a signal arrives, and a child that
// never signals is ended with the exit code the launcher gives it.
#include <gtest/gtest.h>

#include <string>

#include "platform/process.h"
#include "tests/support/process_guards.h"

namespace platform {
namespace {

#ifdef _WIN32
constexpr const char* kProgramSuffix = ".exe";
#else
constexpr const char* kProgramSuffix = "";
#endif
constexpr const char* kRunnerVariable = "virelda_handshake_test_RUNNER";

std::string DemoClient() {
  return std::string(VIRELDA_BIN_DIR) + "/virelda-demo-client" + kProgramSuffix;
}

TEST(Handshake, TheClientSignalsOrIsEndedWithCodeOne) {
  struct Case {
    const char* options;
    bool signals;
  };
  const Case cases[] = {
      {"", true},
      {"--delay-ms=200", true},
      {"--no-signal --stay-ms=60000", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    test_support::ScopedEnvironmentVariable runner(kRunnerVariable);
    int error = 0;
    SignalPipe pipe;
    ASSERT_TRUE(pipe.Create(error)) << error;
    ASSERT_TRUE(
        SetEnvironmentVariable(kRunnerVariable, std::to_string(pipe.WriteDescriptor()), error));
    ChildProcess child;
    ASSERT_TRUE(child.Spawn(
        "\"" + DemoClient() + "\" --runner-var=" + kRunnerVariable + " /account:x " + c.options,
        &pipe, error))
        << error;
    pipe.CloseWriteEnd();
    if (c.signals) {
      // Generous: a loaded machine (or a cold Wine) may take seconds to start a program.
      EXPECT_EQ(pipe.Wait(60000), SignalPipe::WaitResult::Signalled);
      ASSERT_TRUE(child.Wait(60000));
      EXPECT_EQ(child.ExitCode(), 0);
    } else {
      EXPECT_NE(pipe.Wait(500), SignalPipe::WaitResult::Signalled);
      ASSERT_TRUE(child.Terminate(1, error)) << error;
      EXPECT_EQ(child.ExitCode(), 1);
      EXPECT_FALSE(child.IsRunning());
    }
  }
}

}  // namespace
}  // namespace platform

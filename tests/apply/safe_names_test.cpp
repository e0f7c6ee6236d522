/*
 * Checks which relative names IsSafeRelativeName accepts, adding to the climbing, absolute,
 * backslash, NUL and trailing-slash refusals the names Windows reads as a drive, a stream or a
 * device, in any folder component.
 */
#include "apply/safe_names.h"

#include <gtest/gtest.h>

#include <string>

using namespace apply;

namespace {

TEST(SafeNames, RefusesNamesThatLeaveTheirFolder) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"x.dll", true},
      {"data/a.bin", true},
      {"a/./b.txt", true},
      {"..x", true},
      {"x..", true},
      {"...", true},
      {"", false},
      {"../x.dll", false},
      {"/tmp/x.dll", false},
      {"a/../../b.txt", false},
      {"a/..", false},
      {"..", false},
      {"..\\x.dll", false},
      {"a\\b", false},
      {std::string("x\0.dll", 6), false},
      {"a/", false},
      // What Windows takes for a drive, a stream or a device, in any folder.
      {"C:x.dll", false},
      {"x.dll:stream", false},
      {"con.dll", false},
      {"Resource/NUL", false},
      {"aux .txt", false},
      {"a/lpt1.mp3", false},
      {"COM9.cfg.new", false},
      {"console.dll", true},
      {"com10.txt", true},
      {"a/xcon.dll", true},
      {"lpt.txt", true},
  };
  // Device names are refused by their base name before the first dot or space, so com10, console,
  // xcon and lpt pass.
  for (const auto& c : cases) EXPECT_EQ(IsSafeRelativeName(c.name), c.safe) << c.name;
}

}  // namespace

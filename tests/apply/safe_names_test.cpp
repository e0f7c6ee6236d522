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
  };
  for (const auto& c : cases) EXPECT_EQ(IsSafeRelativeName(c.name), c.safe) << c.name;
}

}  // namespace

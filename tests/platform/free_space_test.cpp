// The free-space query: the real file system's answer and a failed query.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/free_space.h"
#include "tests/platform/system_numbers.h"

TEST(FreeSpace, AnswersWhatTheFileSystemReportsAndFailsForAMissingPath) {
  std::error_code ec;
  const std::filesystem::space_info info = std::filesystem::space(".", ec);
  ASSERT_FALSE(ec) << ec.message();
  uint64_t bytes = 0;
  int error = 0;
  ASSERT_TRUE(platform::FreeDiskBytes(".", bytes, error));
  const uint64_t expected = info.available;
  // Other writers on the machine move the figure a little between the two questions.
  EXPECT_GT(bytes, 0u);
  EXPECT_NEAR(double(bytes), double(expected), 256.0 * 1024 * 1024);

  bytes = 77;
  EXPECT_FALSE(platform::FreeDiskBytes("/no/such/folder/anywhere", bytes, error));
  EXPECT_EQ(error, test_numbers::kPathNotFound);
  EXPECT_EQ(bytes, 77u);
}

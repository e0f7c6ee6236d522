#include "config/report.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "config/launcher_log.h"
#include "config/settings_tree.h"
#include "platform/message_box.h"
#include "platform/system_error.h"
#include "tests/support/temp_folder.h"

using test_support::TempDir;

using namespace config;

namespace {

TEST(ReportSystemError, AnswersAnErrorBoxAndLogsTheText) {
  TempDir dir;
  SettingsTree settings;
  LauncherLogger log(dir.File("launcher.log"), &settings);
  SetReportLog(&log);

  std::vector<platform::MessageBoxRequest> boxes;
  boxes.push_back(ReportSystemError(29, "data.001 %s%n"));
  boxes.push_back(ReportSystemError(30));

  SetReportLog(nullptr);
  boxes.push_back(ReportSystemError(11, "not logged"));

  const std::string first = platform::SystemErrorText(29) + "(29) - data.001 %s%n";
  EXPECT_EQ(boxes[0].text, first);
  EXPECT_EQ(boxes[0].caption, "Virelda");
  EXPECT_EQ(boxes[0].icon, platform::BoxIcon::Error);
  EXPECT_EQ(boxes[0].buttons, platform::BoxButtons::Ok);
  EXPECT_EQ(boxes[1].text, platform::SystemErrorText(30) + "(30)");

  const std::string text = dir.Read("launcher.log");
  EXPECT_NE(text.find(" " + first + "\r\n"), std::string::npos) << text;  // the detail is no format
  EXPECT_NE(text.find(platform::SystemErrorText(30) + "(30)\r\n"), std::string::npos);
  EXPECT_EQ(text.find("not logged"), std::string::npos);
}

// The launcher's own numbers and errno values share 11, 29 and 30: each keeps its own text, so a
// read-only disk (EROFS, 30) never reads as the launcher's read fault. On Windows the system's
// numbers 11, 29 and 30 are those very faults, so only the launcher's rows mean anything there.
TEST(ReportSystemError, LauncherNumbersAndErrnoValuesKeepTheirOwnTexts) {
  struct Case {
    platform::SystemError error;
    std::string text;
  } cases[] = {
#ifndef _WIN32
      {platform::ErrnoError(EAGAIN), "Resource temporarily unavailable(11) - x"},
      {platform::ErrnoError(ESPIPE), "Illegal seek(29) - x"},
      {platform::ErrnoError(EROFS), "Read-only file system(30) - x"},
      {platform::WriteFailure(EROFS), "Read-only file system(30) - x"},
#endif
      {platform::kErrorBadFormat,
       "An attempt was made to load a program with an incorrect format.(11) - x"},
      {platform::kErrorWriteFault, "The system cannot write to the specified device.(29) - x"},
      {platform::kErrorReadFault, "The system cannot read from the specified device.(30) - x"},
      // A failed transfer that set no errno is the launcher's fault; one that did keeps errno's.
      {platform::WriteFailure(0), "The system cannot write to the specified device.(29) - x"},
      {platform::ReadFailure(0), "The system cannot read from the specified device.(30) - x"},
  };
  std::vector<platform::MessageBoxRequest> boxes;
  for (const Case& c : cases) boxes.push_back(ReportSystemError(c.error, "x"));
#ifndef _WIN32
  boxes.push_back(ReportSystemError(EROFS, "x"));  // a plain number is an errno value
#endif
#ifndef _WIN32
  ASSERT_EQ(boxes.size(), std::size(cases) + 1);
  EXPECT_EQ(boxes.back().text, "Read-only file system(30) - x");
#else
  ASSERT_EQ(boxes.size(), std::size(cases));
#endif
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(boxes[i].text, cases[i].text) << i;
}

TEST(ReportSystemError, ComposedTextForms) {
  EXPECT_EQ(ComposeSystemErrorText(2, nullptr), platform::SystemErrorText(2) + "(2)");
  EXPECT_EQ(ComposeSystemErrorText(2, ""), platform::SystemErrorText(2) + "(2) - ");
}

}  // namespace

#include "config/report.h"

#include <gtest/gtest.h>

#include "config/launcher_log.h"
#include "config/xenv_struct.h"
#include "platform/message_box.h"
#include "platform/system_error.h"
#include "temp_dir.h"

namespace {

TEST(ReportSystemError, ShowsAnErrorBoxAndLogsTheText) {
  TempDir dir;
  XEnvStruct settings;
  myLoggingHandler log(dir.File("launcher.log"), &settings);
  platform::ScriptedMessageBoxHost host;
  platform::MessageBoxHost* previous = platform::SetMessageBoxHost(&host);
  SetReportLog(&log);

  ReportSystemError(29, "data.001 %s%n");
  ReportSystemError(30);

  SetReportLog(nullptr);
  ReportSystemError(11, "not logged");
  platform::SetMessageBoxHost(previous);

  const auto shown = host.Shown();
  ASSERT_EQ(shown.size(), 3u);
  const std::string first = platform::SystemErrorText(29) + "(29) - data.001 %s%n";
  EXPECT_EQ(shown[0].text, first);
  EXPECT_EQ(shown[0].caption, "Virelda");
  EXPECT_EQ(shown[0].icon, platform::BoxIcon::Error);
  EXPECT_EQ(shown[0].buttons, platform::BoxButtons::Ok);
  EXPECT_EQ(shown[1].text, platform::SystemErrorText(30) + "(30)");

  const std::string text = dir.Read("launcher.log");
  EXPECT_NE(text.find(" " + first + "\r\n"), std::string::npos) << text;  // the detail is no format
  EXPECT_NE(text.find(platform::SystemErrorText(30) + "(30)\r\n"), std::string::npos);
  EXPECT_EQ(text.find("not logged"), std::string::npos);
}

TEST(ReportSystemError, ComposedTextForms) {
  EXPECT_EQ(ComposeSystemErrorText(2, nullptr), platform::SystemErrorText(2) + "(2)");
  EXPECT_EQ(ComposeSystemErrorText(2, ""), platform::SystemErrorText(2) + "(2) - ");
}

}  // namespace

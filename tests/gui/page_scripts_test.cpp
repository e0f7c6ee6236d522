// The console channel of the document script: only well-formed reports within their bounds are
// taken; everything else a page writes to its console is ignored.
#include <gtest/gtest.h>

#include "app/qt/page_scripts.h"

namespace gui_test {
namespace {

using app::qt::ReadFormReport;
using app::qt::ReadFrameReport;

const QString kForm = QStringLiteral("\x01virelda-form ");
const QString kFrame = QStringLiteral("\x01virelda-frame ");

TEST(PageScripts, ChannelTakesWellFormedReportsOnly) {
  const auto form = ReadFormReport(kForm + R"(["http://h/p","upsv=a&argu=b"])");
  ASSERT_TRUE(form);
  EXPECT_EQ(form->action, "http://h/p");
  EXPECT_EQ(form->body, "upsv=a&argu=b");
  const auto frame = ReadFrameReport(kFrame + R"(["http://h/f","<p>\u00e9</p>"])");
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->source, QString::fromUtf8("<p>\xC3\xA9</p>"));

  const QString rejected[] = {
      QStringLiteral("upsv=a"),                      // ordinary console output
      QStringLiteral("virelda-form [\"a\",\"b\"]"),  // marker without its control character
      kForm + "[\"a\"]",                             // one element
      kForm + "[\"a\",\"b\",\"c\"]",                 // three
      kForm + "[\"a\",2]",                           // not text
      kForm + "{\"a\":\"b\"}",                       // not an array
      kForm + "[\"a\",\"b\"",                        // cut short
      kForm + "[\"a\",\"" + QString(app::qt::kMaxFormBodyBytes + 1, 'x') + "\"]",  // too long
      kFrame + R"(["http://h/f","x"])",  // a frame report is no form report
  };
  for (const QString& line : rejected) {
    SCOPED_TRACE(line.left(40).toStdString());
    EXPECT_FALSE(ReadFormReport(line));
  }
  EXPECT_TRUE(
      ReadFormReport(kForm + "[\"a\",\"" + QString(app::qt::kMaxFormBodyBytes, 'x') + "\"]"));
}

}  // namespace
}  // namespace gui_test

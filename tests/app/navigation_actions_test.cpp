// The page's commands and posted forms where their inputs come from outside: CONTINUE in each
// state a player can send it from, and posted form bodies whose values carry form syntax.
#include "app/page_directives.h"
#include "tests/app/controller_fixture.h"

using namespace patch;

namespace app_test {
namespace {

// A page that does not start by itself and leaves the patch server to its form.
const char* kFormPage = "<!-- UPDATE_SERVER : --><!-- UPDATE_PORT : 1 -->";

class NavigationActions : public ControllerTest {
 protected:
  void AddEntry(const std::string& name) {
    PatchFileEntry entry;
    entry.fileName = name;
    entry.downloadSize = 10;
    scanner_.Step().AddFileEntry(entry);
  }
};

// CONTINUE resumes a run that stopped with files left, and does nothing anywhere else: no
// download over an empty list, hence no completion message, no new page, no log line.
TEST_F(NavigationActions, ContinueOnlyResumesAFailedDownloadWithFilesLeft) {
  const struct {
    const char* name;
    std::function<void()> arrange;
    bool resumes;
  } cases[] = {
      {"start page unreachable", [&] { controller_->OnNavigateError("http://127.0.0.1:1/", -7); },
       false},
      {"idle page", [] {}, false},
      {"failed with a file left",
       [&] {
         AddEntry("x.dll");
         controller_->OnNavigateError("http://127.0.0.1:1/", -7);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scanner_.Cancel();
    scanner_.Reset();
    log_.Clear();
    Bind("<!-- DISABLE_UPDATE : -->");
    c.arrange();
    const ScannerState before = scanner_.GetProgress().state;
    const size_t navigations = host_.navigations.size();
    EXPECT_TRUE(controller_->OnBeforeNavigate("action://CONTINUE/", ""));
    EXPECT_EQ(log_.Has(2, "action: continue download."), c.resumes) << log_.Dump();
    EXPECT_EQ(host_.navigations.size(), navigations + (c.resumes ? 1u : 0u));
    if (!c.resumes) {
      // Nothing ran: the tick shows what it showed before, never a completion.
      EXPECT_EQ(scanner_.GetProgress().state, before);
      controller_->OnStatusTimer();
      EXPECT_EQ(Element("MESSAGE"), "<unset>");
    }
  }
}

// Fields are split at the form's own separators before anything is decoded, and each is decoded
// once: a value may carry "&", "=", "%", quotes and backslashes; a zero byte ends only its value.
TEST_F(NavigationActions, PostedValuesStayInTheirFields) {
  const struct {
    const char* name;
    const char* body;
    const char* server;
    const char* argument;
    const char* exe;
  } cases[] = {
      {"encoded separators", "upsv=127.0.0.1&argu=x%26upsv%3D127.0.0.9", "127.0.0.1",
       "x&upsv=127.0.0.9", "Kestrun.exe"},
      {"zero byte", "upsv=127.0.0.1&argu=a%00b&exe_name=game.exe", "127.0.0.1", "a", "game.exe"},
      {"quotes and backslashes", "upsv=127.0.0.1&argu=C%3A%5CGames%5C%22x%22", "127.0.0.1",
       "C:\\Games\\\"x\"", "Kestrun.exe"},
      {"decoded once", "upsv=127.0.0.1&argu=%2541+%2B", "127.0.0.1", "%41 +", "Kestrun.exe"},
      {"names in any case, last one counts", "UPSV=127.0.0.2&Upsv=127.0.0.1&ARGU=a&argu=b",
       "127.0.0.1", "b", "Kestrun.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    scanner_.Cancel();
    scanner_.Reset();
    controller_.reset();
    Make();
    Bind(kFormPage);
    controller_->OnBeforeNavigate("http://page/", c.body);
    EXPECT_NE(scanner_.GetProgress().state, UpdateScanner::STATE_IDLE);
    EXPECT_EQ(controller_->Fields().updateServer, c.server);
    EXPECT_EQ(controller_->Fields().launchArgument, c.argument);
    EXPECT_EQ(controller_->Fields().executeFileName, c.exe);
  }
}

TEST(FormFields, SplitBeforeDecoding) {
  const std::vector<app::FormField> fields = app::ParseFormFields("a=1&&b%3D=2%3D3&novalue&c=%&d=");
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0].name, "a");
  EXPECT_EQ(fields[0].value, "1");
  EXPECT_EQ(fields[1].name, "b=");
  EXPECT_EQ(fields[1].value, "2=3");
  EXPECT_EQ(fields[2].name, "c");
  EXPECT_EQ(fields[2].value, "");  // a "%" without two characters after it ends the value
  EXPECT_EQ(fields[3].name, "d");
  EXPECT_EQ(fields[3].value, "");
}

}  // namespace
}  // namespace app_test

// The virelda-launcher program in its window, end to end: a release by virelda-mkrelease served by
// virelda-patchd, the start page and the mirror served by python3's http.server, the launcher run
// in its game folder on the test display. The tests drive it as a user would: xdotool moves the
// pointer, clicks and types into the launcher's window and its message boxes; what the page shows
// is read back by selecting it and copying it (Ctrl+A, Ctrl+C) into the test's clipboard, and the
// window is photographed (artefacts window-*.png).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QClipboard>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "tests/e2e/launcher_e2e_fixture.h"
#include "tests/gui/gui_support.h"

namespace {

using namespace launcher_e2e;
using Clock = std::chrono::steady_clock;

// Runs a program to its end and answers its standard output.
std::string Output(const std::vector<std::string>& argv) {
  int fds[2];
  if (pipe(fds) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
    out.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  waitpid(pid, nullptr, 0);
  return out;
}

void Xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  Output(args);
}

// Keeps the test's own event loop running (the clipboard and screen grabs need it) while waiting.
bool WaitFor(const std::function<bool()>& done, int timeout_ms) {
  return gui_test::WaitUntil(done, timeout_ms);
}

// The launcher program, started in its game folder with its output in a log file; killed when it
// is still running at the end.
class LauncherProcess {
 public:
  LauncherProcess(const std::string& folder, std::vector<std::string> argv,
                  const std::string& log) {
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (chdir(folder.c_str()) != 0 || fd < 0) _exit(126);
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~LauncherProcess() {
    if (!status_ && pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  LauncherProcess(const LauncherProcess&) = delete;
  LauncherProcess& operator=(const LauncherProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status once the program ended within `timeout_ms` (-1 for a signal), else nullopt.
  std::optional<int> WaitForExit(int timeout_ms) {
    WaitFor([&] { return Ended(); }, timeout_ms);
    return status_;
  }
  bool Ended() {
    int status = 0;
    if (!status_ && waitpid(pid_, &status, WNOHANG) == pid_)
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return status_.has_value();
  }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// python3's http.server serving a folder at a fixed pace, so that a download lasts long enough to
// be seen, and answering a posted form with the page it posts to; its request log goes to `log`
// like the fixture's mirror's.
constexpr const char* kPacedServer = R"(import functools, http.server, sys, time
port, folder, rate = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
class Paced(http.server.SimpleHTTPRequestHandler):
    def copyfile(self, source, target):
        while chunk := source.read(8192):
            target.write(chunk)
            time.sleep(len(chunk) / rate)
    def do_POST(self):
        # A posted form's target page: the body is read and dropped, the page served as for GET.
        self.rfile.read(min(int(self.headers.get('Content-Length') or 0), 1 << 20))
        self.do_GET()
server = http.server.ThreadingHTTPServer(('127.0.0.1', port), functools.partial(Paced, directory=folder))
print('port', server.server_address[1], flush=True)
server.serve_forever()
)";

// Where the test page puts its buttons (window coordinates of their centres).
struct Spot {
  int x, y;
};
constexpr Spot kStartButton{90, 420};
constexpr Spot kCheckButton{250, 420};
constexpr Spot kLaunchButton{410, 420};
constexpr Spot kHomeLink{730, 420};
constexpr Spot kBlank{400, 560};
// The two posted forms' submit buttons of the form test's page.
constexpr Spot kNamesForm{90, 490};
constexpr Spot kUpdateForm{250, 490};
// "Close [X]" of the built-in error page, in its top right corner.
constexpr Spot kCloseLink{772, 6};
// The bars' filled part, a colour found nowhere else on the page.
constexpr QRgb kBarColour = qRgb(0x20, 0xd0, 0x20);

std::string Button(const char* command, const char* label) {
  return std::string("<a href='action://") + command +
         "/' style='display:block;width:140px;height:40px;"
         "background:#335;color:#fff'>" +
         label + "</a>";
}

class WindowedLauncher : public HeadlessLauncher {
 protected:
  // The window module goes beside the program, as in a player's game folder.
  void SetUp() override {
    HeadlessLauncher::SetUp();
    fs::copy_file(std::string(VIRELDA_BIN_DIR) + "/virelda-launcher-window.so",
                  root_ + "/install/virelda-launcher-window.so");
  }
  // The test's start page: the status elements, the command buttons (START, CHECK, LAUNCH by
  // directive, REPACKING also reachable by the page's own script on the "r" key), and a link
  // back to the start page itself. `directives` come first.
  void WriteTestPage(const std::string& directives) {
    const std::string page =
        "<html><head><style>body{margin:0;background:#112;color:#eee;font:16px sans-serif}"
        ".PROGRESS_BAR{width:600px;height:18px}.PROGRESS_BAR_BORDER{background:#555}"
        ".PROGRESS_BAR_PRIMARY{background:#20d020}.PROGRESS_BAR_SECONDARY{background:#223}"
        ".slot{position:absolute;top:400px;width:140px;height:40px}</style></head><body>\n" +
        directives + "<!-- CHECK_BUTTON_DECO : " + Button("CHECK", "Check") +
        " -->\n"
        "<!-- LAUNCH_BUTTON_DECO : " +
        Button("LAUNCH", "Launch") +
        " -->\n"
        "<!-- REPACKING_BUTTON_DECO : <a id=repack href='action://REPACKING/'>Repacking</a> -->\n"
        "<div id=MESSAGE style='position:absolute;left:20px;top:20px'></div>\n"
        "<div id=FILENAME style='position:absolute;left:20px;top:60px'></div>\n"
        "<div id=UPDATE_STATUS style='position:absolute;left:20px;top:90px'></div>\n"
        "<div id=PROGRESS_1 style='position:absolute;left:20px;top:130px'></div>\n"
        "<div id=PROGRESS_2 style='position:absolute;left:20px;top:170px'></div>\n"
        "<div id=ERROR_MESSAGE style='position:absolute;left:20px;top:220px'></div>\n"
        "<div id=REPACKING_BUTTON style='position:absolute;left:20px;top:300px'></div>\n"
        "<div id=START_BUTTON class=slot style='left:20px'>" +
        Button("START", "Start") +
        "</div>\n"
        "<div id=CHECK_BUTTON class=slot style='left:180px'></div>\n"
        "<div id=LAUNCH_BUTTON class=slot style='left:340px'></div>\n"
        "<a href='" +
        PageUrl() +
        "' class=slot style='left:660px;display:block'>Home</a>\n"
        "<script>document.addEventListener('keydown', e => {"
        " if (e.key === 'r' && document.getElementById('repack')) "
        "document.getElementById('repack').click(); });"
        "</script></body></html>";
    ASSERT_TRUE(platform::WriteFile(root_ + "/web/page.html", page));
  }
  std::string Directives(const std::string& extra) const {
    return "<!-- UPDATE_SERVER : 127.0.0.1 -->\n<!-- UPDATE_PORT : " +
           std::to_string(patchd_->port()) + " -->\n" + extra;
  }

  // The fixture's page address, also while the paced mirror serves in place of the fixture's.
  std::string StartPageUrl() const {
    return mirror_ ? PageUrl()
                   : "http://127.0.0.1:" + std::to_string(pacedPort_) + "/web/page.html";
  }
  std::unique_ptr<LauncherProcess> Start(const std::string& pageUrl = "",
                                         const std::string& log = "window.log") {
    return std::make_unique<LauncherProcess>(
        root_ + "/install",
        std::vector<std::string>{root_ + "/install/virelda-launcher", "/app_name:" + app_,
                                 "/start_page:" + (pageUrl.empty() ? StartPageUrl() : pageUrl),
                                 "/logging.level:1"},
        root_ + "/" + log);
  }

  // The id of the launcher's visible window titled exactly `title` (its message boxes are titled
  // "Virelda"), or empty after `timeout_ms`.
  std::string FindWindow(const LauncherProcess& launcher, const std::string& title,
                         int timeout_ms = 60000) {
    std::string id;
    WaitFor(
        [&] {
          id = Output({"xdotool", "search", "--all", "--onlyvisible", "--pid",
                       std::to_string(launcher.pid()), "--name", "^" + title + "$"});
          id = id.substr(0, id.find('\n'));
          return !id.empty();
        },
        timeout_ms);
    return id;
  }
  void Click(const std::string& window, Spot at) {
    Xdotool({"mousemove", "--window", window, std::to_string(at.x), std::to_string(at.y), "click",
             "1"});
  }
  void Keys(const std::string& window, const std::vector<std::string>& keys) {
    Xdotool({"windowfocus", window});
    std::vector<std::string> args = {"key", "--delay", "60"};
    args.insert(args.end(), keys.begin(), keys.end());
    Xdotool(args);
  }
  // Answers the launcher's message box: Return takes the default button (Yes, OK), Escape the
  // other one (No, Cancel). False when no box came.
  bool AnswerBox(const LauncherProcess& launcher, const std::string& key) {
    const std::string box = FindWindow(launcher, "Virelda", 30000);
    if (box.empty()) return false;
    Keys(box, {key});
    return WaitFor([&] { return FindWindow(launcher, "Virelda", 1) != box; }, 10000);
  }
  // What the page shows as text, selected and copied by the user's keys.
  std::string CopyPageText(const std::string& window) {
    QGuiApplication::clipboard()->clear();
    Click(window, kBlank);
    Keys(window, {"ctrl+a", "ctrl+c"});
    QTest::qWait(200);
    return QGuiApplication::clipboard()->text().toStdString();
  }
  // The page's text once it holds `wanted` (or the last copy when it never did).
  std::string PageTextWith(const std::string& window, const std::string& wanted,
                           int timeout_ms = 90000) {
    std::string text;
    WaitFor(
        [&] {
          text = CopyPageText(window);
          return text.find(wanted) != std::string::npos;
        },
        timeout_ms);
    return text;
  }
  // Waits (without failing) until the page no longer shows `gone`: a command reloaded the page.
  void PageTextWithout(const std::string& window, const std::string& gone, int timeout_ms = 20000) {
    WaitFor([&] { return CopyPageText(window).find(gone) == std::string::npos; }, timeout_ms);
  }
  QImage Photograph(const std::string& window, const std::string& name) {
    const QPixmap shot = QGuiApplication::primaryScreen()->grabWindow(std::stoull(window));
    shot.save(QString::fromStdString(gui_test::ArtefactPath(name)));
    return shot.toImage();
  }
  static int CountColour(const QImage& image, QRgb colour) {
    int n = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x)
        n += (image.pixel(x, y) & 0xFFFFFF) == (colour & 0xFFFFFF);
    }
    return n;
  }
  std::string Log() const { return ReadAll(root_ + "/install/launcher.log"); }
  bool LogHas(const std::string& line, int timeout_ms = 60000) {
    return WaitFor([&] { return Log().find(line) != std::string::npos; }, timeout_ms);
  }

  // Replaces the fixture's mirror by a paced one on the same port (the release names the port).
  void PaceMirror(int bytesPerSecond) {
    const int port = mirror_->port();
    pacedPort_ = port;
    mirror_.reset();
    paced_ = std::make_unique<apply_e2e::Child>(
        std::vector<std::string>{"/usr/bin/python3", "-u", "-c", kPacedServer, std::to_string(port),
                                 root_, std::to_string(bytesPerSecond)},
        root_ + "/http.log");
    ASSERT_FALSE(apply_e2e::WaitFor([&] {
                   return paced_->Output().find("port ") != std::string::npos ? std::string("up")
                                                                              : std::string();
                 }).empty())
        << paced_->Output();
  }
  void TearDown() override {
    paced_.reset();
    HeadlessLauncher::TearDown();
    launcher_e2e::RemoveInstanceLock(app_ + "OTHER");
  }

  std::unique_ptr<apply_e2e::Child> paced_;
  int pacedPort_ = 0;
};

// The update runs by itself with the bars drawn, then the page's buttons run their commands:
// CHECK by a mouse click (question answered Yes) repairs a damaged file, REPACKING by the page's
// own script (question answered Yes) rewrites the archive, LAUNCH by a mouse click starts the
// client, which signals, and the launcher ends.
TEST_F(WindowedLauncher, UpdateRunsByItselfThenTheButtonsRunTheirCommands) {
  std::mt19937 noise(7);
  std::string big(1200 * 1024, '\0');
  for (char& c : big) c = static_cast<char>(noise());
  ASSERT_TRUE(platform::WriteFile(root_ + "/build/main/big.bin", big));
  Publish(2);
  RestartPatchServer();
  fs::copy_file(std::string(VIRELDA_BIN_DIR) + "/virelda-demo-client",
                root_ + "/install/demo-client");
  WriteTestPage(Directives("<!-- EXECUTE_FILENAME : demo-client -->\n"));
  PaceMirror(300 * 1024);

  auto launcher = Start();
  const std::string window = FindWindow(*launcher, "Virelda Launcher");
  ASSERT_FALSE(window.empty()) << ReadAll(root_ + "/window.log");

  // Nobody pressed anything: the page's directives started the update. Version 2 brings only the
  // large file (under a scrambled name), which the paced mirror sends for about four seconds.
  ASSERT_TRUE(WaitFor(
      [&] { return ReadAll(root_ + "/http.log").find("/release/mirror/2/") != std::string::npos; },
      90000))
      << ReadAll(root_ + "/http.log");
  QTest::qWait(1500);
  const QImage downloading = Photograph(window, "window-download.png");
  EXPECT_EQ(downloading.size(), QSize(800, 602));
  EXPECT_GT(CountColour(downloading, kBarColour), 0) << "no progress bar drawn during the download";

  const std::string done = PageTextWith(window, "Update Complete");
  EXPECT_NE(done.find("Update Complete"), std::string::npos) << done;
  EXPECT_NE(done.find("Launch"), std::string::npos) << done;
  const QImage complete = Photograph(window, "window-complete.png");
  EXPECT_EQ(CountColour(complete, kBarColour), 0) << "completion clears the bars";
  EXPECT_EQ(Stamp(root_ + "/install/data.00A"), 2);

  // CHECK by the mouse: the question, Yes, and the damaged file is repaired.
  ASSERT_TRUE(platform::WriteFile(root_ + "/install/x.dll", "damaged"));
  Click(window, kCheckButton);
  ASSERT_TRUE(AnswerBox(*launcher, "Return")) << Log();
  EXPECT_TRUE(LogHas("action: start recovery.")) << Log();
  EXPECT_TRUE(WaitFor([&] { return Installed("x.dll") == "MZ library v1"; }, 90000)) << Log();
  PageTextWithout(window, "Launch");
  PageTextWith(window, "Launch");

  // REPACKING by the page's own script.
  Click(window, kBlank);
  Keys(window, {"r"});
  ASSERT_TRUE(AnswerBox(*launcher, "Return")) << Log();
  EXPECT_TRUE(LogHas("action: start repacking.")) << Log();
  EXPECT_TRUE(LogHas("Repacking Start.")) << Log();
  // An archive whose entries use only some of the eight data files cannot be swapped: the
  // repacking reports it in a box and keeps the old archive. Whichever way it ends, a box that
  // comes is answered.
  AnswerBox(*launcher, "Return");
  PageTextWithout(window, "Launch");
  PageTextWith(window, "Launch");

  // LAUNCH by the mouse: the client signals and the launcher ends.
  Click(window, kLaunchButton);
  EXPECT_EQ(launcher->WaitForExit(90000), std::optional<int>(0)) << Log();
  EXPECT_NE(Log().find("set signal. launch successed."), std::string::npos) << Log();
}

// A page that keeps the update from starting by itself (an empty UPDATE_SERVER) leaves the start
// to its posted forms. The first form posts the application and executable names without a
// server: nothing starts, the names are taken. The second posts the patch server and the game's
// argument: the update runs against that server (the only patch server listens on 127.0.0.2, where
// neither the page nor the built-in default points) and asks about the posted application (the
// launcher was started with another name, which has no release). After "Update Complete" the Enter
// key launches the posted executable with the posted argument; the client signals and the
// launcher ends.
TEST_F(WindowedLauncher, PostedFormsStartTheUpdateWithTheirValuesThenEnterLaunches) {
  fs::copy_file(std::string(VIRELDA_BIN_DIR) + "/virelda-demo-client",
                root_ + "/install/posted-client");
  patchd_.reset();
  const std::string portsFile = root_ + "/patchd-other.ports";
  apply_e2e::Child otherPatchd(
      {std::string(VIRELDA_BIN_DIR) + "/virelda-patchd", "--release", root_ + "/release",
       "--address", "127.0.0.2", "--port", "0", "--ports-file", portsFile},
      root_ + "/patchd-other.log");
  const std::string port = apply_e2e::WaitFor([&] {
    std::string text;
    return platform::ReadFile(portsFile, text) ? text.substr(0, text.find('\n')) : std::string();
  });
  ASSERT_FALSE(port.empty()) << ReadAll(root_ + "/patchd-other.log");

  const std::string form =
      "<form method=post action='/web/page.html' style='position:absolute;top:470px;margin:0;";
  const std::string submit = "<input type=submit style='width:140px;height:40px' value=";
  WriteTestPage(
      "<!-- UPDATE_SERVER : -->\n<!-- UPDATE_PORT : " + port + " -->\n" + form +
      "left:20px'><input type=hidden name=upsv value=''><input type=hidden name=app_name value='" +
      app_ + "'><input type=hidden name=exe_name value='posted-client'>" + submit +
      "Names></form>\n" + form +
      "left:180px'><input type=hidden name=upsv value='127.0.0.2'><input type=hidden name=argu "
      "value='/marker:from-the-form'><input type=hidden name=app_name value='" +
      app_ + "'><input type=hidden name=exe_name value='posted-client'>" + submit +
      "Update></form>\n");
  PaceMirror(50 * 1024 * 1024);

  LauncherProcess launcher(root_ + "/install",
                           {root_ + "/install/virelda-launcher", "/app_name:" + app_ + "OTHER",
                            "/start_page:" + StartPageUrl(), "/logging.level:1"},
                           root_ + "/window.log");
  const std::string window = FindWindow(launcher, "Virelda Launcher");
  ASSERT_FALSE(window.empty()) << ReadAll(root_ + "/window.log");
  // Nothing started by itself: the page's own start button is still there.
  const std::string first = PageTextWith(window, "Home");
  EXPECT_NE(first.find("Start"), std::string::npos) << first;

  Click(window, kNamesForm);
  ASSERT_TRUE(WaitFor(
      [&] { return Count(ReadAll(root_ + "/http.log"), "\"POST /web/page.html") == 1; }, 30000))
      << ReadAll(root_ + "/http.log");
  PageTextWith(window, "Home");
  EXPECT_EQ(Stamp(root_ + "/install/data.00A"), 0);

  // The page may still be reloading from the first post: click until the second post goes out.
  for (int i = 0; i < 5 && Count(ReadAll(root_ + "/http.log"), "\"POST /web/page.html") < 2; ++i) {
    Click(window, kUpdateForm);
    WaitFor([&] { return Count(ReadAll(root_ + "/http.log"), "\"POST /web/page.html") >= 2; },
            5000);
  }
  // The run can end before the posted form's target page has loaded; that page then shows the
  // completed state by its buttons (the completion message went to the page it replaced).
  const std::string done = PageTextWith(window, "Launch");
  ASSERT_NE(done.find("Launch"), std::string::npos) << done << Log();
  EXPECT_EQ(Stamp(root_ + "/install/data.00A"), 1);
  EXPECT_EQ(Installed("x.dll"), "MZ library v1");

  Keys(window, {"Return"});
  EXPECT_EQ(launcher.WaitForExit(90000), std::optional<int>(0)) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("set signal. launch successed."), std::string::npos) << log;
  const size_t command = log.find("action: start game. cmd: ");
  ASSERT_NE(command, std::string::npos) << log;
  const std::string line = log.substr(command, log.find('\n', command) - command);
  EXPECT_NE(line.find("posted-client\" /marker:from-the-form"), std::string::npos) << line;
}

// Window creation and the error page: a second launcher of the same application ends at once
// without fetching its page; a start page that cannot be reached any more shows the built-in error
// page, whose "Close [X]" asks first when the start page had CONFIRM_ON_EXIT (Cancel keeps the
// launcher running, OK ends it); START by the mouse starts a query, and without CONFIRM_ON_EXIT the
// error page of its failure closes at once.
TEST_F(WindowedLauncher, SecondLauncherErrorPageAndClosing) {
  WriteTestPage(
      "<!-- UPDATE_SERVER : 127.0.0.1 -->\n<!-- DISABLE_UPDATE : 1 -->\nCONFIRM_ON_EXIT\n");
  auto first = Start();
  const std::string window = FindWindow(*first, "Virelda Launcher");
  ASSERT_FALSE(window.empty()) << ReadAll(root_ + "/window.log");
  PageTextWith(window, "Home");

  {
    const std::string requestsBefore = ReadAll(root_ + "/http.log");
    auto second = Start("", "second.log");
    EXPECT_EQ(second->WaitForExit(30000), std::optional<int>(0)) << ReadAll(root_ + "/second.log");
    EXPECT_EQ(ReadAll(root_ + "/http.log"), requestsBefore);
  }

  // The start page goes away; the page's own link back to it fails.
  mirror_.reset();
  Click(window, kHomeLink);
  const std::string error = PageTextWith(window, "Can't connect to index server(10)");
  EXPECT_NE(error.find("Can't connect to index server(10)"), std::string::npos) << error;
  Photograph(window, "window-error.png");

  Click(window, kCloseLink);
  ASSERT_TRUE(AnswerBox(*first, "Escape")) << Log();
  EXPECT_FALSE(first->WaitForExit(1500).has_value()) << "Cancel keeps the launcher running";
  Click(window, kCloseLink);
  ASSERT_TRUE(AnswerBox(*first, "Return")) << Log();
  EXPECT_EQ(first->WaitForExit(30000), std::optional<int>(0)) << Log();

  // START queries the page's server on the command port, held here without listening so that
  // the connection is refused whatever else runs on this machine.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_port = htons(3516);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(holder);
    GTEST_SKIP() << "port 3516 is in use on this machine";
  }
  mirror_ = std::make_unique<apply_e2e::HttpMirror>(root_, root_ + "/http-again.log");
  WriteTestPage("<!-- UPDATE_SERVER : 127.0.0.1 -->\n<!-- DISABLE_UPDATE : 1 -->\n");
  auto third = Start("", "third.log");
  const std::string plain = FindWindow(*third, "Virelda Launcher");
  ASSERT_FALSE(plain.empty()) << ReadAll(root_ + "/third.log");
  PageTextWith(plain, "Home");
  Click(plain, kStartButton);
  EXPECT_TRUE(LogHas("action: start update.")) << Log();
  PageTextWith(plain, "Can't connect to update server.(1)");
  Click(plain, kCloseLink);
  EXPECT_EQ(third->WaitForExit(30000), std::optional<int>(0)) << Log();
  close(holder);
}

}  // namespace

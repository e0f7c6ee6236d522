// Window start-up: from process start to the start page shown, for the launcher's window face
// (RunWindowFace with a controller that only waits for the first completed page) and for a bare
// QWebEngineView showing the same page. Prints one line per run:
//   "<mode> shown_ms=<ms since process start> tree_peak_kib=<sum of VmHWM of the process tree>"
// and exits 0; exits 1 when the page did not load within 60 s.
//   usage: bench_window_start window|bare URL
#include <dirent.h>
#include <unistd.h>

#include <QApplication>
#include <QTimer>
#include <QWebEngineView>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/qt/window_face.h"

namespace {

// Milliseconds since this process started (its start time in /proc/self/stat against uptime).
long MsSinceProcessStart() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  for (int i = 3; i <= 22 && fields >> field; ++i) {
  }
  const double start_s =
      std::strtod(field.c_str(), nullptr) / static_cast<double>(sysconf(_SC_CLK_TCK));
  double uptime_s = 0;
  std::ifstream("/proc/uptime") >> uptime_s;
  return static_cast<long>((uptime_s - start_s) * 1000.0);
}

long ParentOf(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string state;
  long parent = -1;
  fields >> state >> parent;
  return parent;
}

long PeakKiB(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Sum of the peak resident sizes of this process and all its descendants (the engine's helpers).
long TreePeakKiB() {
  std::vector<std::pair<int, long>> processes;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      const int pid = std::atoi(entry->d_name);
      if (pid > 0) processes.emplace_back(pid, ParentOf(pid));
    }
    closedir(proc);
  }
  std::vector<int> tree{static_cast<int>(getpid())};
  for (size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, parent] : processes) {
      if (parent == tree[i]) tree.push_back(pid);
    }
  }
  long sum = 0;
  for (int pid : tree) sum += PeakKiB(pid);
  return sum;
}

void Report(const char* mode) {
  std::printf("%s shown_ms=%ld tree_peak_kib=%ld\n", mode, MsSinceProcessStart(), TreePeakKiB());
  std::fflush(stdout);
}

// The least controller: quits once the first page completed.
class FirstPageEvents : public app::BrowserEvents {
 public:
  explicit FirstPageEvents(app::BrowserHost& host) : host_(host) {}
  bool OnBeforeNavigate(const std::string&, const std::string&) override { return false; }
  void OnNavigateComplete(const std::string&, const std::string&, bool top_frame) override {
    if (!top_frame || done_) return;
    done_ = true;
    Report("window");
    host_.PostQuit(0);
  }
  void OnNavigateError(const std::string&, int) override { host_.PostQuit(1); }
  void OnStatusTimer() override {}
  void OnEnterKey() override {}
  void OnForeignFrameCommand(const std::string&) override {}
  void OnCloseRequest() override { host_.PostQuit(1); }

 private:
  app::BrowserHost& host_;
  bool done_ = false;
};

int Bare(int argc, char** argv, const QString& url) {
  QApplication application(argc, argv);
  QWebEngineView view;
  view.resize(800, 602);
  QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool ok) {
    if (ok) Report("bare");
    QCoreApplication::exit(ok ? 0 : 1);
  });
  view.show();
  view.load(QUrl(url));
  QTimer::singleShot(60000, [] { QCoreApplication::exit(1); });
  return application.exec();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s window|bare URL\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string url = argv[2];
  if (mode == "bare") {
    // The same engine set-up the launcher needs (scheme, shared contexts, sandbox as root).
    app::qt::PrepareWebEngineProcess();
    return Bare(argc, argv, QString::fromStdString(url));
  }
  QTimer::singleShot(60000, [] { QCoreApplication::exit(1); });
  return app::qt::RunWindowFace(
      argc, argv,
      [](app::BrowserHost& host, platform::MessageBoxHost&) {
        return std::make_unique<FirstPageEvents>(host);
      },
      url, 800, 602);
}

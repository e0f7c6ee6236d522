// The window tests share one QApplication and one web engine per process (the engine cannot be
// started twice); listing the tests needs neither.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>

#include <cstdlib>
#include <filesystem>

#include "app/qt/window_face.h"
#include "tests/gui/gui_support.h"

namespace gui_test {

std::string ArtefactPath(const std::string& name) {
  std::filesystem::create_directories(GUI_ARTEFACT_DIR);
  return std::string(GUI_ARTEFACT_DIR) + "/" + name;
}

std::string SaveScreenshot(QWidget& window, const std::string& name) {
  const std::string path = ArtefactPath(name);
  window.grab().save(QString::fromStdString(path));
  return path;
}

}  // namespace gui_test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();

  // A private runtime folder (0700) keeps the engine quiet; software rendering on the test display.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) {
    const std::string dir = std::string(GUI_ARTEFACT_DIR) + "/runtime";
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  }
  ::setenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu", 0);
  app::qt::PrepareWebEngineProcess();
  QApplication application(argc, argv);
  return RUN_ALL_TESTS();
}

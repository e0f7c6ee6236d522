// A controller over a recording window, its own scanner, download handler, log and settings, in a
// fresh working folder with scripted message boxes.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/browser_host.h"
#include "app/launcher_controller.h"
#include "app/engine_wiring.h"
#include "app/launcher_globals.h"
#include "apply/update_applier.h"
#include "apply/archive_slot.h"
#include "config/settings_tree.h"
#include "platform/message_box.h"
#include "platform/process_info.h"
#include "platform/fault_env.h"
#include "tests/support/process_guards.h"
#include "tests/support/recording_log.h"
#include "tests/support/temp_folder.h"
#include "tests/support/system_network.h"

using test_support::TempDir;

namespace app_test {

class RecordingHost : public app::BrowserHost {
 public:
  void Navigate(const std::string& url) override { navigations.push_back(url); }
  void ShowErrorPage(const std::string& html) override { ++errorPages; }
  void StopLoading() override {}
  void SetElementHtml(const std::string& id, const std::string& html) override {
    elements[id] = html;
  }
  void ResizeAndCentre(int width, int height) override { size = {width, height}; }
  void SetTransparencyColor(std::optional<std::uint32_t> rgb) override { color = rgb; }
  void SetMoveBox(const app::WindowBox& box) override { moveBox = box; }
  void Minimize() override {}
  void Restore() override {}
  void StartStatusTimer(int period_ms) override { timer = period_ms; }
  void StopStatusTimer() override { timer = 0; }
  void PostQuit(int exit_code) override { quit = exit_code; }
  bool OpenExternal(const std::string& target) override {
    opened.push_back(target);
    return true;
  }

  std::vector<std::string> navigations;
  std::vector<std::string> opened;
  std::map<std::string, std::string> elements;
  std::pair<int, int> size{0, 0};
  std::optional<std::uint32_t> color;
  app::WindowBox moveBox;
  int errorPages = 0;
  int timer = 0;
  int quit = -1;
};

class ControllerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    workingDir_.emplace(dir_.path());
    app::ResetLauncherGlobals();
    patch::InstalledMainVersion = 0;
    Make();
  }
  void TearDown() override {
    scanner_.Cancel();
    controller_.reset();
    apply::DestroySharedArchive();
    workingDir_.reset();
  }
  // The fixture's setup of a controller on `host` and `scanner`: no start-up sources, no machine
  // game path, the single-instance lock in the test's folder.
  app::ControllerSetup SetupFor(app::BrowserHost& host, patch::UpdateScanner& scanner) {
    app::ControllerSetup setup;
    setup.host = &host;
    setup.scanner = &scanner;
    setup.handler = &handler_;
    setup.log = &log_;
    setup.settings = &settings_;
    setup.loadStartupSources = false;
    setup.readMachineGamePath = false;
    setup.singleInstanceFolder = dir_.path();
    setup.commandLine = commandLine_;
    return setup;
  }
  void Make() {
    controller_ =
        std::make_unique<app::LauncherController>(env_, *boxesInUse_, SetupFor(host_, scanner_));
  }
  // Binds a page, as a completed load of the top frame does.
  void Bind(const std::string& source) {
    controller_->OnNavigateComplete("http://page/", source, true);
  }
  std::string Element(const std::string& id) {
    return host_.elements.count(id) ? host_.elements[id] : "<unset>";
  }

  TempDir dir_;
  platform::ScriptedMessageBoxHost boxes_;
  platform::MessageBoxHost* boxesInUse_ = &boxes_;  // what Make() hands the controller
  std::optional<test_support::ScopedWorkingDir> workingDir_;
  std::string commandLine_ = "/opt/game/virelda-launcher";  // what Make() starts the launcher with
  RecordingHost host_;
  // The launcher's system: the real one until a test adds a fault.
  platform::FaultEnv env_;
  patch::UpdateScanner scanner_{env_, test_support::SystemNetwork(), 2000};
  apply::UpdateApplier handler_{env_};
  test_support::RecordingLog log_;
  config::SettingsTree settings_;
  std::unique_ptr<app::LauncherController> controller_;
};

}  // namespace app_test

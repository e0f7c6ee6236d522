// A hostile patch server against signed releases: the releases are signed by virelda-mkrelease
// and served, untouched, by a python http.server mirror; a scripted patch server announces what
// the attacker chooses (genuine lines of the release, bent where the attack needs it); the update
// scanner and the download handler install into a game folder at version 1.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/engine_wiring.h"
#include "apply/archive_slot.h"
#include "apply/update_applier.h"
#include "apply/game_path.h"
#include "apply/version_stamps.h"
#include "platform/env.h"
#include "patch/checksum.h"
#include "patch/update_scanner.h"
#include "platform/files.h"
#include "platform/message_box.h"
#include "server/manifest_writer.h"
#include "server/release_model.h"
#include "server/reply_composer.h"
#include "tests/e2e/apply_servers.h"
#include "tests/patch/scanner_test_support.h"
#include "tests/support/process_guards.h"
#include "tests/support/recording_log.h"
#include "tests/support/settings_guards.h"
#include "tests/support/temp_folder.h"
#include "tests/support/system_network.h"

using namespace apply;
using namespace patch;

namespace {

namespace fs = std::filesystem;

// The three forms that one installation holds, and the tools form's launcher file name, which is
// also given to the download handler.
constexpr const char* kApp = "DEMO";
constexpr const char* kTools = "DEMO_TOOLS";
constexpr const char* kLocal = "DEMO_LOCAL";
constexpr const char* kLauncher = "virelda-launcher";

// A file that can't be read comes back as the text <missing>, which no expected content equals. A
// deleted file therefore fails a content check instead of comparing as empty.
std::string ReadAll(const std::string& path) {
  std::string out;
  return platform::ReadFile(path, out) ? out : std::string("<missing>");
}

// Quotes bytes as a JSON string for the scripted server's case file. Only double quotes,
// backslashes and newlines are escaped; every other byte is copied as it is.
std::string JsonText(const std::string& bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// A reply line with field `field` (0-based, of name:version:size:checksum:downloadSize:
// downloadChecksum:urlPath) replaced.
std::string Bend(const std::string& line, size_t field, const std::string& value) {
  // Splits on every colon, so a seven-field line yields indices 0 to 6, and fields.at throws for
  // an index past the last field. Example: Bend("a:2:10:c:5:d:/2/", 2, "0") gives
  // "a:2:0:c:5:d:/2/".
  std::vector<std::string> fields;
  size_t start = 0;
  for (size_t colon; (colon = line.find(':', start)) != std::string::npos; start = colon + 1)
    fields.push_back(line.substr(start, colon - start));
  fields.push_back(line.substr(start));
  fields.at(field) = value;
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) out += (i ? ":" : "") + fields[i];
  return out;
}

// Each test starts from a signed version 1 of all three forms, installed by the real patch server
// and copied aside. On top of it, version 2 of the game and then of the launcher are published,
// and the mirror tree after each of those publishes is saved for RestoreMirror.
class SigningAttacks : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(temp_.path().empty());
    root_ = temp_.path();
    key_ = root_ + "/release-key.pem";
    for (const char* d : {"build/main", "build/tools", "build/local", "release/mirror", "install"})
      fs::create_directories(root_ + "/" + d);
    // Working inside the install folder makes later relative paths, such as x.dll, the launcher
    // file and the game path ./, point into it.
    workingDir_.emplace(root_ + "/install");
    // --gen-key writes the private key to key_ and the public key beside it as key_.pub, which
    // becomes the update.public_key setting.
    ASSERT_EQ(MkRelease({"--gen-key", key_}), 0);
    publicKey_ = ReadAll(key_ + ".pub");

    ASSERT_TRUE(platform::WriteFile(root_ + "/build/main/x.dll", dllV1_));
    ASSERT_TRUE(platform::WriteFile(root_ + "/build/main/menu.txt", "menu v1\n"));
    ASSERT_TRUE(platform::WriteFile(root_ + "/build/tools/" + std::string(kLauncher), launcherV1_));
    ASSERT_TRUE(platform::WriteFile(root_ + "/build/local/lang.txt", "language v1\n"));
    mirror_ =
        std::make_unique<apply_e2e::HttpMirror>(root_ + "/release/mirror", root_ + "/http.log");
    ASSERT_GT(mirror_->port(), 0);
    // Reply lines and every publish name the mirror by this text, using the port the HTTP mirror
    // actually took.
    mirrorText_ = "'http'127.0.0.1:" + std::to_string(mirror_->port());
    for (const char* which : {"main", "tools", "local"}) ASSERT_EQ(Publish(which, 1), 0) << which;

    // The scanner logs into log_. The applier logs through the scanner and tells the player
    // through scripted message boxes. The scanner hands downloads to the applier.
    scanner_.SetLoggingHandler(&log_);
    handler_.log = &scanner_;
    handler_.tell = app::TellPlayerIn(boxes_);
    handler_.launcherFileName = kLauncher;
    scanner_.SetDownloadHandler(&handler_);
    SetGamePath("./");
    handler_.Init();
    // The key is set after the applier is initialised, so the version 1 install below runs with it
    // set.
    publicKeySetting_.emplace(test_support::ScopedSetting::Text("update.public_key", publicKey_));

    // Version 1 everywhere, installed by the real patch server.
    {
      // The real patch server runs only inside this block and is stopped at its end.
      apply_e2e::PatchServerProcess patchd(root_ + "/release", root_);
      ASSERT_GT(patchd.port(), 0) << patchd.Output();
      // Each pass queries and then downloads whatever is offered, stopping as soon as a query
      // offers no files. If files are still offered after the third pass, the content and stamp
      // checks below decide.
      for (int pass = 0; pass < 3; ++pass) {
        ASSERT_EQ(Query(patchd.port()), UpdateScanner::STATE_QUERY_DONE) << log_.Dump();
        if (scanner_.GetFileCount() == 0) break;
        ASSERT_EQ(Download(), UpdateScanner::STATE_COMPLETED) << log_.Dump();
      }
    }
    ASSERT_EQ(ReadAll("x.dll"), dllV1_);
    ASSERT_EQ(ReadVersionStamp(platform::Env::Default(), kMainVersionStamp), 1);
    ASSERT_EQ(ReadVersionStamp(platform::Env::Default(), kLocalVersionStamp), 1);
    // The shared archive is torn down before the folder is copied aside, as RestoreVersion1 also
    // does before replacing the folder.
    DestroySharedArchive();
    fs::copy(root_ + "/install", root_ + "/installed-v1", fs::copy_options::recursive);

    // Version 2 of the game, published and signed: the mirror the attacker serves. A second
    // mirror tree also has version 2 of the launcher.
    ASSERT_TRUE(platform::WriteFile(root_ + "/build/main/x.dll", dllV2_));
    ASSERT_TRUE(platform::WriteFile(root_ + "/build/main/menu.txt", "menu v2\n"));
    ASSERT_EQ(Publish("main", 2), 0);
    // mirror-game2 holds game version 2 with launcher version 1. mirror-launcher2, copied after
    // the tools publish, holds both at version 2.
    fs::copy(Mirror(""), root_ + "/mirror-game2", fs::copy_options::recursive);
    ASSERT_TRUE(platform::WriteFile(root_ + "/build/tools/" + std::string(kLauncher), launcherV2_));
    ASSERT_EQ(Publish("tools", 2), 0);
    fs::copy(Mirror(""), root_ + "/mirror-launcher2", fs::copy_options::recursive);
    // The release is loaded only after both publishes, so Line and Published find the version 1
    // and version 2 entries of every form.
    server::Release release;
    std::string error;
    ASSERT_TRUE(server::LoadRelease(root_ + "/release", release, error)) << error;
    release_ = std::move(release);
    // Every scripted reply begins with this line, with the mirror text escaped by the server's own
    // EscapeServerText.
    serverList_ = "SERVER_LIST : " + server::EscapeServerText(mirrorText_) + "\n";
  }

  // The mirror tree as a copy left it (the served folder itself stays).
  void RestoreMirror(const std::string& copy) {
    for (const fs::directory_entry& e : fs::directory_iterator(Mirror("")))
      fs::remove_all(e.path());
    fs::copy(root_ + "/" + copy, Mirror(""), fs::copy_options::recursive);
  }

  // The key setting goes first. The scanner's work is cancelled before the archive, the scripted
  // server and the mirror are torn down, and the working directory is restored last, before temp_
  // is removed.
  void TearDown() override {
    publicKeySetting_.reset();
    scanner_.Cancel();
    DestroySharedArchive();
    patchd_.reset();
    mirror_.reset();
    workingDir_.reset();
  }

  // Every run logs to mkrelease.log under root_, and the function returns what RunProgram reports,
  // which callers compare with 0.
  int MkRelease(std::vector<std::string> args) {
    args.insert(args.begin(), std::string(VIRELDA_BIN_DIR) + "/virelda-mkrelease");
    return apply_e2e::RunProgram(args, root_ + "/mkrelease.log");
  }

  int Publish(const std::string& which, int version) {
    // "tools" and "local" select their own forms, and any other value selects DEMO. Every publish
    // is signed with key_ and names the one HTTP mirror; only the tools form names its launcher
    // file.
    const std::string form = which == "tools" ? kTools : which == "local" ? kLocal : kApp;
    std::vector<std::string> args = {"--app",      form,
                                     "--version",  std::to_string(version),
                                     "--build",    root_ + "/build/" + which,
                                     "--mirror",   mirrorText_,
                                     "--sign-key", key_};
    if (which == "tools") args.insert(args.end(), {"--launcher", kLauncher});
    args.push_back(root_ + "/release");
    return MkRelease(args);
  }

  // The genuine reply line of the build's file `name` at `version` of `form`, as the real patch
  // server sends it.
  std::string Line(const std::string& form, const std::string& name, int version) const {
    // Matches both plain name and version, since the release holds entries of several versions for
    // one file. No match records a test failure and yields an empty line.
    for (const server::ReleaseFile& f : release_.forms.at(form).files) {
      if (f.plainName == name && f.version == version) return f.FileLine();
    }
    ADD_FAILURE() << "no line for " << name << " " << version;
    return {};
  }
  // The name the patch server and the mirror give the build's file `name`.
  std::string Published(const std::string& form, const std::string& name) const {
    // Takes the first entry with that plain name, whatever its version. Its published name is the
    // file name used inside the mirror's version folders, as Mirror("2/" + menu) relies on.
    for (const server::ReleaseFile& f : release_.forms.at(form).files) {
      if (f.plainName == name) return f.publishedName;
    }
    ADD_FAILURE() << "no file " << name;
    return {};
  }

  ScannerState Query(int port) {
    // The installed versions are read from the stamps into these globals before every query, and
    // LauncherUpdated is cleared, so each query starts from the folder as it is on disk.
    InstalledMainVersion = ReadVersionStamp(platform::Env::Default(), kMainVersionStamp);
    InstalledLauncherVersion = ReadVersionStamp(platform::Env::Default(), kLauncherVersionStamp);
    InstalledLocalVersion = ReadVersionStamp(platform::Env::Default(), kLocalVersionStamp);
    LauncherUpdated = false;
    scanner_.StartQueryPatchInfo({kApp, "127.0.0.1", kLauncher, port});
    return scanner_test::WaitUntilIdle(scanner_, 60000);
  }
  ScannerState Download() {
    scanner_.StartDownload();
    return scanner_test::WaitUntilIdle(scanner_, 60000);
  }

  // The game folder back at version 1, as SetUp installed it.
  void RestoreVersion1() {
    // After the copy, handler_.Init runs again so the applier works from the restored folder.
    DestroySharedArchive();
    for (const fs::directory_entry& e : fs::directory_iterator(root_ + "/install"))
      fs::remove_all(e.path());
    fs::copy(root_ + "/installed-v1", root_ + "/install", fs::copy_options::recursive);
    handler_.Init();
  }

  // A scripted patch server answering every query with these lines (each form's server list
  // first).
  int StartScriptedServer(const std::string& tools, const std::string& main,
                          const std::string& local) {
    // The previous scripted server is stopped and its port file removed first, so WaitFor can only
    // read the new server's port.
    patchd_.reset();
    fs::remove(root_ + "/patchd.port");
    // Each form's reply is the server list, then its lines, then the blank line that ends a reply.
    // The case file holds one case carrying all three replies.
    const auto reply = [&](const std::string& lines) { return serverList_ + lines + "\n"; };
    const std::string json = "[{\"tools\":" + JsonText(reply(tools)) +
                             ",\"main\":" + JsonText(reply(main)) +
                             ",\"local\":" + JsonText(reply(local)) + "}]";
    EXPECT_TRUE(platform::WriteFile(root_ + "/cases.json", json));
    patchd_ = std::make_unique<apply_e2e::Child>(
        std::vector<std::string>{
            "/usr/bin/python3",
            std::string(VIRELDA_SOURCE_DIR) + "/tests/e2e/apply_scripted_patch_server.py",
            root_ + "/cases.json", root_ + "/patchd.port"},
        root_ + "/patchd.log");
    // Polls until the port file has text. An empty result means the server never wrote it; 0 is
    // then returned, so the caller's port check fails.
    const std::string port = apply_e2e::WaitFor([&] {
      std::string text;
      return platform::ReadFile(root_ + "/patchd.port", text) ? text : std::string();
    });
    EXPECT_FALSE(port.empty()) << patchd_->Output();
    return port.empty() ? 0 : std::stoi(port);
  }

  std::string Mirror(const std::string& path) const { return root_ + "/release/mirror/" + path; }

  test_support::TempDir temp_{"virelda-signing-attacks"};  // removed after everything else
  std::string root_, key_, publicKey_, mirrorText_, serverList_;
  // The two versions of each file differ in size: 313 and 413 bytes for x.dll, 614 and 714 for the
  // launcher. This is why the size refusals below quote the version 2 size as the signed one.
  const std::string dllV1_ = "MZ library v1" + std::string(300, '\1');
  const std::string dllV2_ = "MZ library v2" + std::string(400, '\2');
  const std::string launcherV1_ = "#!launcher v1\n" + std::string(600, 'L');
  const std::string launcherV2_ = "#!launcher v2\n" + std::string(700, 'K');
  server::Release release_;
  std::unique_ptr<apply_e2e::HttpMirror> mirror_;
  std::unique_ptr<apply_e2e::Child> patchd_;
  platform::ScriptedMessageBoxHost boxes_;
  std::optional<test_support::ScopedWorkingDir> workingDir_;
  std::optional<test_support::ScopedSetting> publicKeySetting_;
  test_support::RecordingLog log_;
  // The scanner and applier are declared last, so they are destroyed before the log and message
  // boxes they use.
  UpdateScanner scanner_{platform::Env::Default(), test_support::SystemNetwork()};
  UpdateApplier handler_{platform::Env::Default()};
};

}  // namespace

TEST_F(SigningAttacks, EachAttackMeetsItsRefusal) {
  // Genuine lines from the release loaded in SetUp, which each attack bends as it needs. both is
  // the honest version 2 offer for the main form.
  const std::string dll2 = Line(kApp, "x.dll", 2), menu2 = Line(kApp, "menu.txt", 2);
  const std::string lang1 = Line(kLocal, "lang.txt", 1);
  const std::string launcher2 = Line(kTools, kLauncher, 2);
  const std::string menu = Published(kApp, "menu.txt"), lang = Published(kLocal, "lang.txt");
  const std::string both = menu2 + "\n" + dll2 + "\n";
  // Re-signs the form's latest statement with key_ and the given expiry, writing it into the
  // release folder. The expired-statement row passes 1000 and expects the scanner to report it as
  // expired.
  const auto signLatest = [&](const char* form, int64_t expires) {
    server::SigningKey key;
    server::FormRelease release;
    bool found = false;
    std::string error, written;
    ASSERT_TRUE(key.Load(key_, error)) << error;
    ASSERT_TRUE(server::LoadFormRelease(root_ + "/release", form, release, found, error) && found);
    ASSERT_TRUE(server::SignLatest(root_ + "/release", release, expires, key, written, error))
        << error;
  };
  // One row per attack: what the scripted server offers per form, whether the key is set, whether
  // download.continue is on, which saved mirror tree is served, and an optional extra tamper on
  // it. Then what must follow: end state, error, a log fragment, x.dll and launcher contents, and
  // the two stamps.
  struct Attack {
    const char* name;
    std::string tools, main, local;  // what the patch server offers per form
    bool key = true;
    bool continueSetting = false;
    const char* mirror;            // the mirror tree served
    std::function<void()> tamper;  // more on the mirror
    ScannerState end;
    ScannerError error;
    std::string logged;  // a line (part) the log must hold
    std::string dll, launcher;
    int mainStamp, launcherStamp;
  };
  // The launcher stays at version 1 in every row. Only the honest server, the left-out file that
  // is fetched anyway, and the keyless run with download.continue bring the game to version 2;
  // every other row leaves x.dll and the main stamp at version 1.
  const Attack attacks[] = {
      {"an honest server", "", both, "", true, false, "mirror-game2", nullptr,
       UpdateScanner::STATE_COMPLETED, UpdateScanner::ERROR_NONE, "x.dll file patched.", dllV2_,
       launcherV1_, 2, 1},
      {"the launcher announced at 0 bytes", Bend(launcher2, 2, "0") + "\n", "", "", true, false,
       "mirror-launcher2", nullptr, UpdateScanner::STATE_ERROR, UpdateScanner::ERROR_DOWNLOAD,
       "3 Release check failed: [DEMO_TOOLS] release manifest of DEMO_TOOLS version 2: "
       "virelda-launcher is announced with size 0, signed " +
           std::to_string(launcherV2_.size()),
       dllV1_, launcherV1_, 1, 1},
      {"a library announced at 100 bytes", "", menu2 + "\n" + Bend(dll2, 2, "100") + "\n", "", true,
       false, "mirror-game2", nullptr, UpdateScanner::STATE_ERROR, UpdateScanner::ERROR_DOWNLOAD,
       "x.dll is announced with size 100, signed " + std::to_string(dllV2_.size()), dllV1_,
       launcherV1_, 1, 1},
      {"without a key, a library announced at 100 bytes", "",
       menu2 + "\n" + Bend(dll2, 2, "100") + "\n", "", false, false, "mirror-game2", nullptr,
       UpdateScanner::STATE_ERROR, UpdateScanner::ERROR_COMPRESSED_SIZE,
       "3 x.dll file original size failed.(org: " + std::to_string(dllV2_.size()) + ", rece: 100)",
       dllV1_, launcherV1_, 1, 1},
      {"a superseded entry at version 99999", "",
       Bend(Bend(lang1, 1, "99999"), 6, "/99999/") + "\n", lang1 + "\n", true, false,
       "mirror-game2", nullptr, UpdateScanner::STATE_ERROR, UpdateScanner::ERROR_DOWNLOAD,
       "3 Release check failed: [DEMO] " + lang + ": release manifest of DEMO version 99999",
       dllV1_, launcherV1_, 1, 1},
      {"a changed file announced at its old version", "",
       menu2 + "\n" + Line(kApp, "x.dll", 1) + "\n", "", true, false, "mirror-game2", nullptr,
       UpdateScanner::STATE_ERROR, UpdateScanner::ERROR_DOWNLOAD,
       "3 Release check failed: [DEMO] release manifest of DEMO version 2: x.dll is announced "
       "with version 1, signed 2",
       dllV1_, launcherV1_, 1, 1},
      {"a changed file left out", "", menu2 + "\n", "", true, false, "mirror-game2", nullptr,
       UpdateScanner::STATE_COMPLETED, UpdateScanner::ERROR_NONE,
       "[DEMO] x.dll version 2: signed but not in the server's list; fetched as well.", dllV2_,
       launcherV1_, 2, 1},
      {"without a key, download.continue passes over a damaged file", "",
       Bend(menu2, 5, "00000000") + "\n" + dll2 + "\n", "", false, true, "mirror-game2", nullptr,
       UpdateScanner::STATE_COMPLETED, UpdateScanner::ERROR_NONE,
       "3 " + menu + " file checksum after failed.", dllV2_, launcherV1_, 2, 1},
      {"with a key, a refused file ends the run despite download.continue", "", both, "", true,
       true, "mirror-game2",
       [&] {
         // Alters the version 2 mirror copy of menu.txt after RestoreMirror. The line the server
         // announces stays genuine, and only the downloaded bytes are wrong.
         const std::string path = Mirror("2/" + menu);
         std::string bytes = ReadAll(path);
         std::swap(bytes[0], bytes[1]);  // same size and byte sum, other SHA-256
         ASSERT_TRUE(platform::WriteFile(path, bytes));
       },
       UpdateScanner::STATE_ERROR, UpdateScanner::ERROR_INVALID_FILE,
       "3 " + menu + " file checksum after failed. receive: ", dllV1_, launcherV1_, 1, 1},
      {"an old release offered as the newest", "", "", "", true, false, "mirror-game2", nullptr,
       UpdateScanner::STATE_ERROR, UpdateScanner::ERROR_DOWNLOAD,
       "3 Release check failed: [DEMO] the patch server offers version 1 of DEMO, but version 2 "
       "is signed as the latest",
       dllV1_, launcherV1_, 1, 1},
      {"without a key, an old release offered as the newest", "", "", "", false, false,
       "mirror-game2", nullptr, UpdateScanner::STATE_QUERY_DONE, UpdateScanner::ERROR_NONE,
       "Query Patch Info. AppName: DEMO_LOCAL", dllV1_, launcherV1_, 1, 1},
      {"an expired latest statement", "", both, "", true, false, "mirror-game2",
       [&] { signLatest(kApp, 1000); }, UpdateScanner::STATE_ERROR, UpdateScanner::ERROR_DOWNLOAD,
       "3 Release check failed: [DEMO] latest statement of DEMO: expired (valid until 1000", dllV1_,
       launcherV1_, 1, 1},
      {"the latest statement of another form", "", "", "", true, false, "mirror-game2",
       [&] {
         // Overwrites DEMO's latest statement and its signature with DEMO_LOCAL's, which is
         // validly signed but names another form.
         for (const char* suffix : {"", ".sig"})
           fs::copy_file(Mirror(std::string(kLocal) + ".latest" + suffix),
                         Mirror(std::string(kApp) + ".latest" + suffix),
                         fs::copy_options::overwrite_existing);
       },
       UpdateScanner::STATE_ERROR, UpdateScanner::ERROR_DOWNLOAD,
       "latest statement of DEMO: the mirror's statement is the one of DEMO_LOCAL", dllV1_,
       launcherV1_, 1, 1},
  };
  // Each attack starts from the version 1 folder and its chosen mirror tree, with the log cleared.
  // Its key and download.continue settings live until the end of the iteration.
  for (const Attack& a : attacks) {
    SCOPED_TRACE(a.name);
    RestoreVersion1();
    RestoreMirror(a.mirror);
    log_.Clear();
    test_support::ScopedSetting key =
        a.key ? test_support::ScopedSetting::Text("update.public_key", publicKey_)
              : test_support::ScopedSetting::Absent("update.public_key");
    test_support::ScopedSetting go =
        test_support::ScopedSetting::Int("download.continue", a.continueSetting ? 1 : 0);
    // Tampering happens before the scripted server starts and before any query.
    if (a.tamper) a.tamper();
    const int port = StartScriptedServer(a.tools, a.main, a.local);
    ASSERT_GT(port, 0);
    ScannerState end = Query(port);
    // A download runs only if the query finished and offered files. The keyless old-release row
    // stops here at STATE_QUERY_DONE.
    if (end == UpdateScanner::STATE_QUERY_DONE && scanner_.GetFileCount() > 0) end = Download();
    EXPECT_EQ(end, a.end) << log_.Dump();
    EXPECT_EQ(scanner_.GetProgress().error, a.error);
    EXPECT_NE(log_.Dump().find(a.logged), std::string::npos) << log_.Dump();
    EXPECT_EQ(ReadAll("x.dll"), a.dll);
    EXPECT_EQ(ReadAll(kLauncher), a.launcher);
    // No leftover launcher file with the .new suffix may remain in any row, including the launcher
    // announced at 0 bytes.
    EXPECT_FALSE(fs::exists(std::string(kLauncher) + ".new"));
    EXPECT_EQ(ReadVersionStamp(platform::Env::Default(), kMainVersionStamp), a.mainStamp);
    EXPECT_EQ(ReadVersionStamp(platform::Env::Default(), kLauncherVersionStamp), a.launcherStamp);
    // No row offers the local form anything new, so its stamp stays at 1 throughout.
    EXPECT_EQ(ReadVersionStamp(platform::Env::Default(), kLocalVersionStamp), 1);
  }
  // No attack may reach the player as a message box; refusals show only in the log and in the
  // scanner's state.
  EXPECT_TRUE(boxes_.Shown().empty());
}

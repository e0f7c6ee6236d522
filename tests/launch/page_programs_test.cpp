// The rule for page-named programs over real kept manifests in a game folder: which names a
// signed release admits, and which kept files count as a signed release at all.
#include "launch/page_programs.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/settings_tree.h"
#include "patch/release_manifest.h"
#include "platform/files.h"
#include "storage/name_scrambler.h"
#include "tests/support/process_guards.h"
#include "tests/support/temp_folder.h"

namespace {

constexpr const char* kApp = "DEMO";

// An Ed25519 key pair made for the test; Sign answers the 64-byte signature.
class TestKey {
 public:
  // Generates a fresh key on each construction; if any step fails, key_ stays null, valid()
  // answers false and SetUp stops the test before any manifest is signed.
  TestKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    if (ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1) EVP_PKEY_keygen(ctx, &key_);
    EVP_PKEY_CTX_free(ctx);
    // The length is in-out: it passes publicKey's capacity in and receives the number of bytes
    // written.
    size_t length = publicKey.size();
    if (key_ != nullptr) EVP_PKEY_get_raw_public_key(key_, publicKey.data(), &length);
  }
  ~TestKey() { EVP_PKEY_free(key_); }
  // Ed25519 signs the message itself, so the digest passed to EVP_DigestSignInit is null and
  // EVP_DigestSign does the whole one-shot signature; on any failure an empty string comes back,
  // which makes the written .sig file empty.
  std::string Sign(const std::string& data) const {
    std::string signature(patch::kManifestSignatureBytes, '\0');
    size_t length = signature.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    const bool ok =
        ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_) == 1 &&
        EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &length,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok ? signature : std::string();
  }
  bool valid() const { return key_ != nullptr; }
  patch::PublicKey publicKey{};

 private:
  EVP_PKEY* key_ = nullptr;
};

// Fills every field of a manifest entry with fixed values so that only the name differs between
// entries; the rule under test looks at names and at the manifest's signature.
patch::ManifestFile File(const std::string& name) {
  patch::ManifestFile f;
  f.name = name;
  f.version = 1;
  f.size = 10;
  f.sha256 = std::string(64, 'a');
  f.sum = "0000000A";
  f.installedSize = 10;
  f.installedSum = "0000000A";
  return f;
}

class PagePrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    ASSERT_TRUE(key_.valid());
    // The test runs with the temporary folder as working directory while the manifests are kept;
    // TearDown ends this before dir_ is destroyed.
    workingDir_.emplace(dir_.path());
    // The checker's public key is the test key's own, so the manifests Keep signs verify unless a
    // case damages them.
    settings_.SetString("update.public_key", patch::EncodePublicKey(key_.publicKey));
  }
  void TearDown() override { workingDir_.reset(); }

  // Keeps a manifest of `form` listing `names`, as a completed download run leaves it.
  void Keep(const std::string& form, const std::vector<std::string>& names, int64_t expires) {
    patch::ReleaseManifest manifest;
    manifest.form = form;
    manifest.version = 3;
    manifest.expires = expires;
    for (const std::string& n : names) manifest.files.push_back(File(n));
    // The exact formatted text is both written and signed; any later edit of the file no longer
    // matches its .sig.
    const std::string text = patch::FormatManifest(manifest);
    const std::string path = patch::KeptManifestPath(form);
    ASSERT_TRUE(platform::WriteFile(path, text));
    ASSERT_TRUE(platform::WriteFile(path + ".sig", key_.Sign(text)));
  }
  bool Allowed(const std::string& name, std::string& reason) {
    // The reason is filled in either way and tells why a name was refused.
    return launch::PageProgramAllowed({kApp, &settings_}, name, reason);
  }

  test_support::TempDir dir_{"virelda-page-programs"};
  std::optional<test_support::ScopedWorkingDir> workingDir_;
  config::SettingsTree settings_;
  TestKey key_;
};

TEST_F(PagePrograms, OnlyPlainNamesOfLooseFilesTheReleaseListsAreAllowed) {
  // Expired long ago: an installation still starts after its manifest expired.
  Keep(kApp, {"Client.exe", storage::EncodeName("helper.exe"), storage::EncodeName("menu.txt")},
       1000);
  // A second form named after the application with a suffix; its names are admitted too, as the
  // Config.exe row shows.
  Keep(std::string(kApp) + "_TOOLS", {"Config.exe"}, 1000);
  const struct {
    const char* name;
    bool allowed;
    const char* reason;
  } cases[] = {
      {"Client.exe", true, ""},
      {"helper.exe", true, ""},  // listed scrambled
      {"Config.exe", true, ""},  // another form of the application
      {"client.exe", false, "does not list"},
      {"menu.txt", false, "does not list"},  // lives in the archive, not in the folder
      {"./Client.exe", false, "not a file of the game folder"},
      {"../Client.exe", false, "not a file of the game folder"},
      {"..", false, "not a file of the game folder"},
      {"C:Client.exe", false, "not a file of the game folder"},
      {"sub\\Client.exe", false, "not a file of the game folder"},
      {"", false, "not a file of the game folder"},
  };
  // Each row checks the answer and that the reason contains the expected text; the empty text of
  // allowed rows is found in any reason.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason;
    EXPECT_EQ(Allowed(c.name, reason), c.allowed) << reason;
    EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
  }
  std::string reason;
  // The scheme is compared regardless of case, so HTTPS passes, while a file URL is refused.
  EXPECT_TRUE(launch::PageTargetAllowed({kApp, &settings_}, "HTTPS://127.0.0.1/setup", reason));
  EXPECT_FALSE(launch::PageTargetAllowed({kApp, &settings_}, "file:///bin/sh", reason));
}

TEST_F(PagePrograms, KeptFilesThatDoNotVerifyAreNoRelease) {
  const std::string path = patch::KeptManifestPath(kApp);
  const struct {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"nothing kept", [] {}},
      {"listing changed after signing",
       [&] {
         std::string text;
         ASSERT_TRUE(platform::ReadFile(path, text));
         ASSERT_TRUE(platform::WriteFile(path, text + "file 1 10 " + std::string(64, 'a') +
                                                   " 0000000A 10 0000000A evil.exe\n"));
       }},
      {"signature missing", [&] { ASSERT_TRUE(platform::DeleteFile(path + ".sig")); }},
      {"kept under another form's name",
       [&] {
         ASSERT_TRUE(platform::RenameFile(patch::KeptManifestPath("OTHER"), path));
         ASSERT_TRUE(
             platform::RenameFile(patch::KeptManifestPath("OTHER") + ".sig", path + ".sig"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every row starts with no kept manifest, so rows cannot inherit one another's files.
    platform::DeleteFile(path);
    platform::DeleteFile(path + ".sig");
    // This row keeps a genuinely signed manifest that lists evil.exe, but under the form OTHER;
    // its damage renames both files to the application's path.
    if (std::string(c.name) == "kept under another form's name") {
      Keep("OTHER", {"Client.exe", "evil.exe"}, 1000);
    } else if (std::string(c.name) != "nothing kept") {
      // The other rows keep a valid manifest without evil.exe, which their damage then breaks or
      // removes.
      Keep(kApp, {"Client.exe"}, 1000);
    }
    c.damage();
    std::string reason;
    // Every damaged state reads as no release at all, not as a release that lacks the name.
    EXPECT_FALSE(Allowed("evil.exe", reason));
    EXPECT_NE(reason.find("no signed release is installed yet; update the game first"),
              std::string::npos)
        << reason;
  }
  // Without a key the page decides; a key that is empty or cannot be read refuses.
  settings_.Remove("update.public_key");
  std::string reason;
  // With update.public_key removed there is nothing to check against, so even an absolute path is
  // allowed.
  EXPECT_TRUE(Allowed("/bin/sh", reason));
  settings_.SetString("update.public_key", "");
  // An empty key and an unreadable key each refuse with their own reason, even for a name the
  // release would list.
  EXPECT_FALSE(Allowed("Client.exe", reason));
  EXPECT_NE(reason.find("update.public_key is set but empty"), std::string::npos) << reason;
  settings_.SetString("update.public_key", "not a key");
  EXPECT_FALSE(Allowed("Client.exe", reason));
  EXPECT_NE(reason.find("update.public_key is invalid"), std::string::npos) << reason;
}

}  // namespace

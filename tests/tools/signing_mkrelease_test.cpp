// virelda-mkrelease with signing keys: a key pair, signed manifests beside each published
// version, re-signing without publishing, and what it refuses to sign.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "patch/checksum.h"
#include "patch/release_manifest.h"
#include "platform/files.h"
#include "tests/tools/pak_test_support.h"

using namespace patch;

namespace fs = std::filesystem;
using format_test::Slurp;

namespace {

pak_test::Result MkRelease(const TempDir& tmp, const std::vector<std::string>& args) {
  std::string command = pak_test::Quote(std::string(VIRELDA_BIN_DIR) + "/virelda-mkrelease");
  for (const std::string& a : args) command += " " + pak_test::Quote(a);
  command += " >" + pak_test::Quote(tmp / "mk.out") + " 2>" + pak_test::Quote(tmp / "mk.err");
  const int raw = std::system(command.c_str());
  pak_test::Result r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = Slurp(tmp / "mk.out");
  r.err = Slurp(tmp / "mk.err");
  return r;
}

class SigningRelease : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp.path().empty());
    ASSERT_EQ(MkRelease(tmp, {"--gen-key", key}).status, 0) << Slurp(tmp / "mk.err");
    std::vector<PublicKey> keys;
    std::string error;
    ASSERT_TRUE(ParsePublicKeys(Slurp(key + ".pub"), keys, error)) << error;
    ASSERT_EQ(keys.size(), 1u);
    publicKey = keys[0];
  }

  void Build(const std::string& name, const std::string& content) {
    ASSERT_TRUE(platform::CreateDirectories(platform::DirectoryOf(tmp / ("build/" + name))));
    ASSERT_TRUE(platform::WriteFile(tmp / ("build/" + name), content));
  }

  pak_test::Result Publish(int version, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"--app",   "DEMO",        "--version", std::to_string(version),
                                     "--build", tmp / "build", "--mirror",  "'http'm/p"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(release);
    return MkRelease(tmp, args);
  }

  // The verified manifest of a version (fails the test when the signature does not verify).
  ReleaseManifest Verified(int version, const std::vector<PublicKey>& keys) {
    const std::string path = release + "/mirror/" + std::to_string(version) + ".manifest";
    const std::string text = Slurp(path);
    EXPECT_TRUE(VerifyManifestSignature(text, Slurp(path + ".sig"), keys)) << path;
    ReleaseManifest m;
    std::string error;
    EXPECT_TRUE(ParseManifest(text, m, error)) << error;
    return m;
  }

  TempDir tmp;
  const std::string key = tmp / "release-key.pem";
  const std::string release = tmp / "release";
  PublicKey publicKey{};
};

}  // namespace

TEST_F(SigningRelease, KeyPairIsPrivateAndNeverOverwritten) {
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string before = Slurp(key);
  const pak_test::Result again = MkRelease(tmp, {"--gen-key", key});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("never overwritten"), std::string::npos) << again.err;
  EXPECT_EQ(Slurp(key), before);
}

TEST_F(SigningRelease, EachVersionGetsAManifestOfTheMirrorBytesThatItsKeyVerifies) {
  Build("a.txt", "first");
  Build("x.dll", "MZ library");
  ASSERT_EQ(Publish(1, {"--sign-key", key}).status, 0) << Slurp(tmp / "mk.err");
  Build("x.dll", "MZ library two");
  ASSERT_EQ(Publish(2, {"--sign-key", key, "--valid-days", "10"}).status, 0)
      << Slurp(tmp / "mk.err");

  const ReleaseManifest v1 = Verified(1, {publicKey});
  const ReleaseManifest v2 = Verified(2, {publicKey});
  EXPECT_EQ(v2.form, "DEMO");
  EXPECT_EQ(v2.version, 2);
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  EXPECT_NEAR(static_cast<double>(v2.expires), static_cast<double>(now + 10 * 86400), 60);
  EXPECT_NEAR(static_cast<double>(v1.expires), static_cast<double>(now + 90 * 86400), 60);
  ASSERT_EQ(v2.files.size(), 2u);
  // Version 2 lists the unchanged file at the version it was published with; every digest is of
  // the bytes the mirror serves.
  ASSERT_NE(v2.Find("x.dll"), nullptr);
  EXPECT_EQ(v2.Find("x.dll")->version, 2);
  const std::string dll = Slurp(release + "/mirror/2/x.dll");
  EXPECT_EQ(v2.Find("x.dll")->sha256, Sha256Hex(dll.data(), dll.size()));
  EXPECT_EQ(v2.Find("x.dll")->size, static_cast<int64_t>(dll.size()));
  for (const ManifestFile& f : v2.files) {
    if (f.name == "x.dll") continue;
    EXPECT_EQ(f.version, 1);
    const std::string bytes = Slurp(release + "/mirror/1/" + f.name);
    ASSERT_FALSE(bytes.empty()) << f.name;
    EXPECT_EQ(f.sha256, Sha256Hex(bytes.data(), bytes.size()));
    EXPECT_EQ(v1.Find(f.name)->sha256, f.sha256);
  }
  // The installed figures are signed as the release list records them: a native file is
  // installed as downloaded.
  EXPECT_EQ(v2.Find("x.dll")->installedSize, static_cast<int64_t>(dll.size()));
  EXPECT_EQ(v2.Find("x.dll")->installedSum, MakeChecksum(dll.data(), dll.size()));
  EXPECT_EQ(v2.Find("x.dll")->sum, MakeChecksum(dll.data(), dll.size()));

  // The latest statement names version 2 for a week, or as long as --latest-days says; a
  // re-signing refreshes it.
  const auto latest = [&] {
    const std::string path = release + "/mirror/DEMO.latest";
    const std::string text = Slurp(path);
    EXPECT_TRUE(VerifyManifestSignature(text, Slurp(path + ".sig"), {publicKey})) << text;
    LatestStatement l;
    std::string error;
    EXPECT_TRUE(ParseLatest(text, l, error)) << error;
    return l;
  };
  EXPECT_EQ(latest().form, "DEMO");
  EXPECT_EQ(latest().version, 2);
  EXPECT_NEAR(static_cast<double>(latest().expires), static_cast<double>(now + 7 * 86400), 60);
  ASSERT_EQ(MkRelease(tmp, {"--app", "DEMO", "--resign", "--version", "1", "--sign-key", key,
                            "--latest-days", "2", release})
                .status,
            0)
      << Slurp(tmp / "mk.err");
  EXPECT_EQ(latest().version, 2);
  EXPECT_NEAR(static_cast<double>(latest().expires), static_cast<double>(now + 2 * 86400), 60);
}

TEST_F(SigningRelease, ResigningChangesOnlyTheManifestsAndRefusesATamperedMirror) {
  Build("a.txt", "first");
  ASSERT_EQ(Publish(1, {"--sign-key", key}).status, 0);
  Build("a.txt", "second");
  ASSERT_EQ(Publish(2, {"--sign-key", key}).status, 0);
  const std::string listBefore = Slurp(release + "/lists/DEMO.release");

  // Rotation: a new key signs every version again, with a new expiry.
  const std::string next = tmp / "next-key.pem";
  ASSERT_EQ(MkRelease(tmp, {"--gen-key", next}).status, 0);
  std::vector<PublicKey> nextKeys;
  std::string error;
  ASSERT_TRUE(ParsePublicKeys(Slurp(next + ".pub"), nextKeys, error));
  const pak_test::Result resign = MkRelease(tmp, {"--app", "DEMO", "--resign", "--sign-key", next,
                                                  "--expires-at", "2000000000", release});
  ASSERT_EQ(resign.status, 0) << resign.err;
  for (int v : {1, 2}) {
    EXPECT_EQ(Verified(v, nextKeys).expires, 2000000000) << v;
    const std::string path = release + "/mirror/" + std::to_string(v) + ".manifest";
    EXPECT_FALSE(VerifyManifestSignature(Slurp(path), Slurp(path + ".sig"), {publicKey})) << v;
  }
  EXPECT_EQ(Slurp(release + "/lists/DEMO.release"), listBefore);

  // A mirror copy changed after it was signed is never signed again, even with the same size
  // and byte sum.
  std::string published;
  for (const auto& entry : fs::directory_iterator(release + "/mirror/2")) published = entry.path();
  std::string bytes = Slurp(published);
  std::swap(bytes[bytes.size() - 1], bytes[bytes.size() - 2]);  // same size and byte sum
  ASSERT_TRUE(platform::WriteFile(published, bytes));
  const std::string manifestBefore = Slurp(release + "/mirror/2.manifest");
  const pak_test::Result refused =
      MkRelease(tmp, {"--app", "DEMO", "--resign", "--version", "2", "--sign-key", next, release});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("the mirror copy differs from what /2.manifest signed"),
            std::string::npos)
      << refused.err;
  EXPECT_EQ(Slurp(release + "/mirror/2.manifest"), manifestBefore);
}

TEST_F(SigningRelease, RefusedSigningRequests) {
  Build("a.txt", "first");
  ASSERT_TRUE(platform::WriteFile(tmp / "not-a-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n"));
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    const char* message;
  } cases[] = {
      {"missing key file",
       {"--app", "DEMO", "--version", "1", "--build", tmp / "build", "--mirror", "'http'm",
        "--sign-key", tmp / "none.pem", release},
       1,
       "cannot be opened"},
      {"no key in the file",
       {"--app", "DEMO", "--version", "1", "--build", tmp / "build", "--mirror", "'http'm",
        "--sign-key", tmp / "not-a-key.pem", release},
       1,
       "no unencrypted PEM private key"},
      {"public key given as the signing key",
       {"--app", "DEMO", "--version", "1", "--build", tmp / "build", "--mirror", "'http'm",
        "--sign-key", key + ".pub", release},
       1,
       "no unencrypted PEM private key"},
      {"resign without a key",
       {"--app", "DEMO", "--resign", release},
       2,
       "--resign needs --sign-key"},
      {"resign of an unpublished form",
       {"--app", "DEMO", "--resign", "--sign-key", key, release},
       1,
       "DEMO"},
      {"zero days", {"--app", "DEMO", "--valid-days", "0", release}, 2, "--valid-days"},
      {"latest statement beyond a year",
       {"--app", "DEMO", "--resign", "--sign-key", key, "--latest-days", "366", release},
       2,
       "--latest-days needs a number from 1 to 365"},
      {"expiry in the past, publishing",
       {"--app", "DEMO", "--version", "1", "--build", tmp / "build", "--mirror", "'http'm",
        "--sign-key", key, "--expires-at", "1000", release},
       2,
       "--expires-at 1000 is not in the future"},
      {"expiry in the past, re-signing",
       {"--app", "DEMO", "--resign", "--sign-key", key, "--expires-at", "1000", release},
       2,
       "--expires-at 1000 is not in the future"},
  };
  for (const auto& c : cases) {
    const pak_test::Result r = MkRelease(tmp, c.args);
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << "\n" << r.err;
    // A build whose key cannot sign publishes nothing.
    EXPECT_FALSE(fs::exists(release + "/lists")) << c.name;
  }
}

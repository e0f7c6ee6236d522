#include "launch/code_signing.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <random>

#include "launch/pe_image.h"
#include "platform/files.h"
#include "signing_fixture.h"
#include "tests/support/temp_folder.h"

using test_support::TempDir;

using namespace launch;

using namespace signing_test;

namespace {

constexpr const char* kSigner = "Thornwix Games";
constexpr const char* kSerial = "1A2B3C4D5E6F708192A3B4C5D6E7F801";

// One CA, the certificates it issued and signed images; made once for the suite.
class CodeSigningTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<TempDir>();
    pki_ = std::make_unique<TestPki>(dir_->path());
    // The signing certificates last 3 days, the root and the time-stamping authority 30.
    ready_ = pki_->MakeRoot("root", "Virelda Test Root", 30) &&
             pki_->MakeRoot("stranger", "Stranger Root") &&
             pki_->MakeLeaf("good", "root", std::string("/O=Thornwix/CN=") + kSigner, kSerial) &&
             pki_->MakeLeaf("short", "root", std::string("/CN=") + kSigner, "0102030405") &&
             pki_->MakeLeaf("wide", "root", std::string("/CN=") + kSigner,
                            "9A2B3C4D5E6F708192A3B4C5D6E7F801") &&
             pki_->MakeLeaf("tls", "root", std::string("/CN=") + kSigner, kSerial, "serverAuth") &&
             pki_->MakeLeaf("orphan", "stranger", std::string("/CN=") + kSigner, kSerial) &&
             pki_->MakeLeaf("tsa", "root", "/CN=Virelda Test Time Stamps", "51",
                            "critical,timeStamping", 30) &&
             pki_->MakeLeaf("foreign-tsa", "stranger", "/CN=Stranger Time Stamps", "52",
                            "critical,timeStamping") &&
             WriteBytes(Path("pe32.exe"), MinimalPe(false)) &&
             WriteBytes(Path("pe64.exe"), MinimalPe(true)) &&
             pki_->Sign("good", Path("pe32.exe"), Path("good32.exe")) &&
             pki_->Sign("good", Path("pe64.exe"), Path("good64.exe"));
  }
  static void TearDownTestSuite() {
    pki_.reset();
    dir_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(ready_) << "openssl or osslsigncode failed to make the test material";
  }

  static std::string Path(const std::string& name) { return dir_->path() + "/" + name; }
  static std::string Bundle() { return Path("root.crt"); }
  // `pe32.exe` signed with the certificate `leaf`.
  static std::string SignedWith(const std::string& leaf) {
    const std::string out = Path("by-" + leaf + ".exe");
    EXPECT_TRUE(pki_->Sign(leaf, Path("pe32.exe"), out));
    return out;
  }
  // `pe32.exe` signed with "good", the signature carrying the root as well.
  static std::string SignedWithChain() {
    const std::string chain = Path("chain.crt");
    EXPECT_TRUE(WriteBytes(chain, ReadBytes(Path("good.crt")) + ReadBytes(Path("root.crt"))));
    const std::string out = Path("chained.exe");
    std::remove(out.c_str());  // osslsigncode refuses to replace a file
    EXPECT_TRUE(signing_test::Run("osslsigncode sign -h sha256 -certs " + ToolPath(chain) +
                                  " -key " + pki_->Tool("good.key") + " -in " +
                                  pki_->Tool("pe32.exe") + " -out " + ToolPath(out)));
    return out;
  }
  // A bundle holding the root marked as distrusted.
  static std::string Rejecting() {
    const std::string out = Path("rejecting.pem");
    EXPECT_TRUE(signing_test::Run("openssl x509 -in " + ToolPath(Bundle()) +
                                  " -addreject anyExtendedKeyUsage -trustout -out " +
                                  ToolPath(out)));
    return out;
  }
  static std::string Success(const std::string& path) {
    return "The file \"" + path + "\" is signed and the signature was verified.";
  }

  static std::unique_ptr<TempDir> dir_;
  static std::unique_ptr<TestPki> pki_;
  static bool ready_;
};

std::unique_ptr<TempDir> CodeSigningTest::dir_;
std::unique_ptr<TestPki> CodeSigningTest::pki_;
bool CodeSigningTest::ready_ = false;

TEST_F(CodeSigningTest, SignedPe32AndPe32PlusMatchNameAndSerial) {
  const std::vector<uint8_t> serial = HexBytes(kSerial);
  for (const std::string name : {"good32.exe", "good64.exe"}) {
    SCOPED_TRACE(name);
    std::string report;
    EXPECT_TRUE(VerifyCodeSigner(Path(name), kSigner, serial, &report, Bundle()));
    EXPECT_EQ(report, Success(Path(name)));
  }
  SignerIdentity identity;
  ASSERT_TRUE(ReadAuthenticodeSigner(Path("good32.exe"), identity));
  EXPECT_EQ(identity.displayName, kSigner);  // the common name wins over the organization
  EXPECT_EQ(identity.serial, serial);
}

TEST_F(CodeSigningTest, SignatureFailuresGiveTheirSentences) {
  // One byte of the image changed after signing.
  std::string altered = ReadBytes(Path("good32.exe"));
  altered[0x205] ^= 0x01;
  ASSERT_TRUE(WriteBytes(Path("altered.exe"), altered));
  ASSERT_TRUE(WriteBytes(Path("notes.txt"),
                         "not an executable at all, just some text that is long enough"
                         " to pass for a header of sixty-four bytes"));
  struct Case {
    std::string path;
    std::string bundle;
    std::string sentence;
  };
  std::vector<Case> cases = {
      {Path("pe32.exe"), Bundle(), "The file \"" + Path("pe32.exe") + "\" is not signed."},
      {Path("altered.exe"), Bundle(), "Error is: 0x80096010."},
      {SignedWithChain(), Path("stranger.crt"),
       "Error is: 0x800b0109."},  // root carried, not trusted
      {Path("good32.exe"), Path("stranger.crt"), "Error is: 0x800b010a."},  // issuer unknown
      {SignedWith("orphan"), Bundle(), "Error is: 0x800b010a."},
      {SignedWith("tls"), Bundle(), "Error is: 0x800b0110."},  // not a code signing certificate
      {Path("notes.txt"), Bundle(), "Error is: 0x800b0003."},
      {Path("missing.exe"), Bundle(),
       "An unknown error occurred trying to verify the signature of the \"" + Path("missing.exe") +
           "\" file."},
  };
#ifndef _WIN32
  // A distrusted root is OpenSSL's mark in a PEM bundle; Windows keeps distrust in its own store.
  cases.push_back(
      {Path("good32.exe"), Rejecting(), "The signature is present, but specifically disallowed."});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string report;
    EXPECT_FALSE(VerifySignature(c.path, &report, c.bundle));
    EXPECT_EQ(report, c.sentence);
    report.clear();
    EXPECT_FALSE(VerifyCodeSigner(c.path, kSigner, HexBytes(kSerial), &report, c.bundle));
    EXPECT_EQ(report, c.sentence);
  }
}

TEST_F(CodeSigningTest, SignerAndSerialMustMatchExactly) {
  const std::string good = Path("good32.exe");
  const std::string shortSerial = SignedWith("short");
  const std::string wideSerial = SignedWith("wide");
  struct Case {
    std::string path;
    std::string signer;
    std::vector<uint8_t> serial;
    std::string failure;  // after the success sentence and a line feed
  } cases[] = {
      {good, "thornwix games", HexBytes(kSerial),
       "signer is not equal. process signer: Thornwix Gamestarget signer: thornwix games"},
      {good, kSigner, HexBytes("1A2B3C4D5E6F708192A3B4C5D6E7F802"), "serial number is not equal."},
      {good, kSigner, HexBytes("1A2B3C4D5E6F708192A3B4C5D6E7F8"), "serial number is not equal."},
      {shortSerial, kSigner,
       HexBytes("0000000000000000000000"
                "0102030405"),
       "serial number is not equal."},
      // A top bit set makes the stored serial 17 bytes (a leading zero byte), so it never
      // equals 16.
      {wideSerial, kSigner, HexBytes("9A2B3C4D5E6F708192A3B4C5D6E7F801"),
       "serial number is not equal."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.signer + " " + c.path);
    std::string report;
    EXPECT_FALSE(VerifyCodeSigner(c.path, c.signer, c.serial, &report, Bundle()));
    EXPECT_EQ(report, Success(c.path) + "\n" + c.failure);
  }
  SignerIdentity identity;
  ASSERT_TRUE(ReadAuthenticodeSigner(wideSerial, identity));
  EXPECT_EQ(identity.serial, HexBytes("009A2B3C4D5E6F708192A3B4C5D6E7F801"));
}

TEST_F(CodeSigningTest, EmptyPathOrSignerFailsWithoutVerifying) {
  std::string report = "kept";
  EXPECT_FALSE(VerifyCodeSigner(Path("good32.exe"), "", HexBytes(kSerial), &report, Bundle()));
  EXPECT_EQ(report, "keptpath or singer is empty. Process: " + Path("good32.exe") + "signer: ");
  report.clear();
  EXPECT_FALSE(VerifyCodeSigner("", kSigner, HexBytes(kSerial), &report, Bundle()));
  EXPECT_EQ(report, std::string("path or singer is empty. Process: signer: ") + kSigner);
  // Without a report the answer alone.
  EXPECT_TRUE(VerifyCodeSigner(Path("good32.exe"), kSigner, HexBytes(kSerial), nullptr, Bundle()));
}

TEST_F(CodeSigningTest, SystemTrustStoreDoesNotTrustTheTestRoot) {
  std::string report;
  EXPECT_FALSE(VerifySignature(SignedWithChain(), &report));
  EXPECT_EQ(report, "Error is: 0x800b0109.");
}

// Damaged and hostile files: every cut and every flipped byte of a signed image gives an answer
// (never a fault under the sanitizers) and none of them verifies.
TEST_F(CodeSigningTest, DamagedFilesNeverVerifyAndNeverFault) {
  const std::string original = ReadBytes(Path("good64.exe"));
  ASSERT_GT(original.size(), 0x400u);
  PeSignatureLayout layout;
  {
    platform::File file;
    ASSERT_TRUE(file.Open(Path("good64.exe"), platform::File::Mode::Read));
    ASSERT_EQ(ReadPeSignatureLayout(file, layout), PeLayoutResult::Ok);
  }
  EXPECT_TRUE(layout.pe32Plus);
  EXPECT_EQ(layout.certTableOffset + layout.certTableSize, original.size());

  const std::string path = Path("damaged.exe");
  for (size_t cut = 0; cut < original.size(); cut += 61) {
    ASSERT_TRUE(WriteBytes(path, original.substr(0, cut)));
    EXPECT_FALSE(VerifySignature(path, nullptr, Bundle())) << "cut at " << cut;
    SignerIdentity ignored;
    ReadAuthenticodeSigner(path, ignored);
  }
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::string bytes = original;
    // Half the flips hit the image, half the certificate table at the end.
    const bool inImage = round % 2 == 0;
    const size_t at = inImage ? random() % layout.certTableOffset
                              : layout.certTableOffset + random() % layout.certTableSize;
    bytes[at] = static_cast<char>(bytes[at] ^ (1u << (random() % 8)));
    ASSERT_TRUE(WriteBytes(path, bytes));
    std::string report;
    const bool verified = VerifySignature(path, &report, Bundle());
    if (inImage) {
      // The checksum is the one field of the image the digest leaves out.
      const bool checksum = at >= layout.checksumOffset && at < layout.checksumOffset + 4;
      EXPECT_EQ(verified, checksum) << "flip at " << at;
    } else {
      // The table holds fields no signature protects (the entry's revision, algorithm parameters,
      // padding), so a flip there may pass; any answer must still be one of the report sentences.
      EXPECT_TRUE(verified ? report == Success(path)
                           : report.rfind("Error is: 0x", 0) == 0 ||
                                 report.find("unknown error") != std::string::npos ||
                                 report.find("is not signed") != std::string::npos)
          << report;
    }
  }
  // A certificate directory pointing past the end of the file.
  std::string bytes = original;
  Put32(bytes, layout.securityEntryOffset + 4, 0xfffffff0u);
  ASSERT_TRUE(WriteBytes(path, bytes));
  std::string report;
  EXPECT_FALSE(VerifySignature(path, &report, Bundle()));
  EXPECT_EQ(report, "An unknown error occurred trying to verify the signature of the \"" + path +
                        "\" file.");
}

// Bytes appended behind the certificate table would escape the digest: refused.
TEST_F(CodeSigningTest, DataBehindTheCertificateTableIsRefused) {
  ASSERT_TRUE(WriteBytes(Path("tail.exe"), ReadBytes(Path("good32.exe")) + "appended payload"));
  std::string report;
  EXPECT_FALSE(VerifySignature(Path("tail.exe"), &report, Bundle()));
  EXPECT_EQ(report, "An unknown error occurred trying to verify the signature of the \"" +
                        Path("tail.exe") + "\" file.");
}

// A verified time stamp moves the chain check to the signing time: a client signed while its
// certificate was valid still verifies once the certificate has expired, in both stamp forms.
// Without a stamp the check stays at the current time, and a stamp that does not verify refuses the
// signature.
TEST_F(CodeSigningTest, TimeStampedSignatureOutlivesItsCertificate) {
  constexpr time_t kDay = 24 * 60 * 60;
  const time_t now = std::time(nullptr);
  const time_t expired = now + 10 * kDay;
  struct Case {
    std::string name;
    StampForm form;
    std::string tsa;  // empty: no stamp
    time_t when;      // the stamp's time
    std::string imprintOf;
    bool tamper;
    time_t checkedAt;  // 0: the current time
    uint32_t code;
  } cases[] = {
      {"unstamped-now", StampForm::Rfc3161, "", 0, "", false, 0, trust::kSuccess},
      {"unstamped-later", StampForm::Rfc3161, "", 0, "", false, expired, trust::kExpired},
      {"rfc3161-now", StampForm::Rfc3161, "tsa", now, "", false, 0, trust::kSuccess},
      {"rfc3161-later", StampForm::Rfc3161, "tsa", now + kDay, "", false, expired, trust::kSuccess},
      {"authenticode-later", StampForm::Authenticode, "tsa", now + kDay, "", false, expired,
       trust::kSuccess},
      // Stamped after the certificate expired: the chain fails at the stamp's time.
      {"rfc3161-stamped-late", StampForm::Rfc3161, "tsa", now + 5 * kDay, "", false, expired,
       trust::kExpired},
      {"authenticode-stamped-late", StampForm::Authenticode, "tsa", now + 5 * kDay, "", false,
       expired, trust::kExpired},
      // Stamps that do not verify.
      {"rfc3161-tampered", StampForm::Rfc3161, "tsa", now + kDay, "", true, expired,
       trust::kTimeStamp},
      {"authenticode-tampered", StampForm::Authenticode, "tsa", now + kDay, "", true, expired,
       trust::kTimeStamp},
      {"rfc3161-foreign", StampForm::Rfc3161, "foreign-tsa", now + kDay, "", false, expired,
       trust::kTimeStamp},
      {"authenticode-foreign", StampForm::Authenticode, "foreign-tsa", now + kDay, "", false,
       expired, trust::kTimeStamp},
      {"rfc3161-other-imprint", StampForm::Rfc3161, "tsa", now + kDay, "another signature", false,
       expired, trust::kTimeStamp},
      {"authenticode-other-imprint", StampForm::Authenticode, "tsa", now + kDay,
       "another signature", false, expired, trust::kTimeStamp},
      {"rfc3161-from-the-future", StampForm::Rfc3161, "tsa", now + kDay, "", false, now + kDay / 2,
       trust::kTimeStamp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = Path("good32.exe");
    if (!c.tsa.empty()) {
#ifdef _WIN32
      continue;
#else
      path = Path(c.name + ".exe");
      StampRequest stamp;
      stamp.form = c.form;
      stamp.certificate = Path(c.tsa + ".crt");
      stamp.key = Path(c.tsa + ".key");
      stamp.when = c.when;
      stamp.imprintOf = c.imprintOf;
      stamp.tamper = c.tamper;
      ASSERT_TRUE(AddTimeStamp(Path("good32.exe"), path, stamp));
#endif
    }
    EXPECT_EQ(VerifyAuthenticode(path, Bundle(), c.checkedAt).code, c.code);
  }
#ifdef _WIN32
  GTEST_SKIP() << "the unstamped rows ran; the stamped ones need OpenSSL's time-stamp API, which "
                  "the Windows build lacks";
#else
  // The stamp is an unsigned attribute: the signer's name and serial read as before.
  SignerIdentity identity;
  ASSERT_TRUE(ReadAuthenticodeSigner(Path("rfc3161-later.exe"), identity));
  EXPECT_EQ(identity.serial, HexBytes(kSerial));
#endif
}

TEST(SignatureReportSentence, CodesWithoutATestableCauseHereKeepTheirSentences) {
  EXPECT_EQ(SignatureReportSentence("x", {trust::kSubjectNotTrusted, 0}),
            "The signature is present, but not trusted.");
  EXPECT_EQ(SignatureReportSentence("x", {trust::kNoSignature, trust::kProviderUnknown}),
            "The file \"x\" is not signed.");
  EXPECT_EQ(SignatureReportSentence("x", {trust::kNoSignature, trust::kSubjectFormUnknown}),
            "The file \"x\" is not signed.");
  EXPECT_EQ(SignatureReportSentence("x", {trust::kSecuritySettings, 0}),
            "CRYPT_E_SECURITY_SETTINGS - The hash representing the subject or the publisher wasn't "
            "explicitly "
            "trusted by the admin and admin policy has disabled user trust. No signature, "
            "publisher or timestamp "
            "errors.");
}

}  // namespace

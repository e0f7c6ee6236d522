// Release manifests: the text form, what the parser refuses, the key setting, Ed25519
// signatures and where a manifest lies beside its version folder.
#include "patch/release_manifest.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <random>

using namespace patch;

namespace {

// The second file's name holds blanks. This works because the name is the last field of its line,
// so the parser takes the rest of the line as the name.
ReleaseManifest Sample() {
  ReleaseManifest m;
  m.form = "DEMO_TOOLS";
  m.version = 7;
  m.expires = 1900000000;
  m.files.push_back(
      {"virelda-launcher", 7, 1500, std::string(64, 'a'), "0002A3F0", 1500, "0002A3F0"});
  m.files.push_back(
      {"data/a name with blanks.bin", 3, 0, std::string(64, '0'), "00000000", 12, "00000A1B"});
  return m;
}

// A fresh Ed25519 key pair made with OpenSSL, for signing in tests.
struct TestKey {
  // The key is made with OpenSSL's Ed25519 key generation. If any step fails, key stays null and
  // pub stays zero-filled. pub's size is passed in as the most bytes the raw public key may fill.
  TestKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY* made = nullptr;
    if (ctx && EVP_PKEY_keygen_init(ctx) == 1) EVP_PKEY_keygen(ctx, &made);
    EVP_PKEY_CTX_free(ctx);
    key.reset(made);
    size_t length = pub.size();
    if (made) EVP_PKEY_get_raw_public_key(made, pub.data(), &length);
  }
  // Ed25519 signs in one pass with no separate digest, so the digest type is null. The returned
  // length is the one EVP_DigestSign writes back, at most 64.
  std::string Sign(std::string_view data) const {
    unsigned char out[64];
    size_t length = sizeof out;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(ctx, out, &length, reinterpret_cast<const unsigned char*>(data.data()),
                   data.size());
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<const char*>(out), length);
  }
  // The key is freed with EVP_PKEY_free when TestKey is destroyed.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, &EVP_PKEY_free};
  PublicKey pub{};
};

}  // namespace

// Each file line gives version, size, digest, byte sum, installed size, installed sum and then the
// name. Formatting the parsed manifest again must give the same text.
TEST(ReleaseManifest, FormatsAndParsesBack) {
  const ReleaseManifest m = Sample();
  const std::string text = FormatManifest(m);
  EXPECT_EQ(text,
            "virelda-manifest 2\nform DEMO_TOOLS\nversion 7\nexpires 1900000000\n"
            "file 7 1500 " +
                std::string(64, 'a') +
                " 0002A3F0 1500 0002A3F0 virelda-launcher\n"
                "file 3 0 " +
                std::string(64, '0') + " 00000000 12 00000A1B data/a name with blanks.bin\n");
  ReleaseManifest back;
  std::string error;
  ASSERT_TRUE(ParseManifest(text, back, error)) << error;
  EXPECT_EQ(FormatManifest(back), text);
  ASSERT_NE(back.Find("data/a name with blanks.bin"), nullptr);
  EXPECT_EQ(back.Find("data/a name with blanks.bin")->version, 3);
  EXPECT_EQ(back.Find("data/a name with blanks.bin")->installedSize, 12);
  EXPECT_EQ(back.Find("data/a name with blanks.bin")->installedSum, "00000A1B");
  EXPECT_EQ(back.Find("DATA/A NAME WITH BLANKS.BIN"), nullptr);  // names compare exactly
}

// The parser accepts only the four header lines in order, form 2, LF line ends and canonical
// decimals within range. File lines need all seven fields, upper-case 8-digit sums, a lower-case
// 64-digit digest, unique names and no control bytes or trailing blank. Every refusal also fills
// error.
TEST(ReleaseManifest, RefusesEverythingOutsideTheForm) {
  const std::string head = "virelda-manifest 2\nform DEMO\nversion 2\nexpires 100\n";
  const std::string sha(64, 'b');
  const std::string sums = " 0000ABCD 10 0000ABCD";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"header only, no line end", "virelda-manifest 2\nform DEMO\nversion 2\nexpires 100"},
      {"header cut short", "virelda-manifest 2\nform DEMO\n"},
      {"other form number", "virelda-manifest 3\nform DEMO\nversion 2\nexpires 100\n"},
      {"form 1, which signs no installed figures",
       "virelda-manifest 1\nform DEMO\nversion 2\nexpires 100\n"},
      {"carriage return", "virelda-manifest 2\r\nform DEMO\nversion 2\nexpires 100\n"},
      {"form with a blank", "virelda-manifest 2\nform DE MO\nversion 2\nexpires 100\n"},
      {"version 0", "virelda-manifest 2\nform DEMO\nversion 0\nexpires 100\n"},
      {"leading zero", "virelda-manifest 2\nform DEMO\nversion 02\nexpires 100\n"},
      {"version beyond 32 bits",
       "virelda-manifest 2\nform DEMO\nversion 2147483648\nexpires 100\n"},
      {"signed expiry", "virelda-manifest 2\nform DEMO\nversion 2\nexpires -1\n"},
      {"expiry beyond 64 bits",
       "virelda-manifest 2\nform DEMO\nversion 2\nexpires 99999999999999999999\n"},
      {"fields out of order", "virelda-manifest 2\nversion 2\nform DEMO\nexpires 100\n"},
      {"three file fields", head + "file 2 10 " + sha + "\n"},
      {"form 1 file line", head + "file 2 10 " + sha + " a.bin\n"},
      {"lower-case byte sum", head + "file 2 10 " + sha + " 0000abcd 10 0000ABCD a.bin\n"},
      {"short installed sum", head + "file 2 10 " + sha + " 0000ABCD 10 ABCD a.bin\n"},
      {"signed installed size", head + "file 2 10 " + sha + " 0000ABCD -10 0000ABCD a.bin\n"},
      {"installed size beyond 32 bits",
       head + "file 2 10 " + sha + " 0000ABCD 2147483648 0000ABCD a.bin\n"},
      {"upper-case digest", head + "file 2 10 " + std::string(64, 'B') + sums + " a.bin\n"},
      {"short digest", head + "file 2 10 " + std::string(63, 'b') + sums + " a.bin\n"},
      {"size beyond 32 bits", head + "file 2 4294967296 " + sha + sums + " a.bin\n"},
      {"file version 0", head + "file 0 10 " + sha + sums + " a.bin\n"},
      {"name listed twice",
       head + "file 2 10 " + sha + sums + " a.bin\nfile 1 10 " + sha + sums + " a.bin\n"},
      {"control byte in a name", head + "file 2 10 " + sha + sums + " a\x01.bin\n"},
      {"blank at the end of a name", head + "file 2 10 " + sha + sums + " a.bin \n"},
      {"zero byte", head + "file 2 10 " + sha + sums + std::string(" a\0b\n", 5)},
      {"unknown line", head + "note hello\n"},
      {"empty line", head + "\n"},
      {"overlong line",
       head + "file 2 10 " + sha + sums + " " + std::string(kMaxManifestLine, 'n') + "\n"},
  };
  // A new manifest and error for each case make each refusal stand on its own.
  for (const auto& c : cases) {
    ReleaseManifest m;
    std::string error;
    EXPECT_FALSE(ParseManifest(c.text, m, error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
  ReleaseManifest m;
  std::string error;
  EXPECT_TRUE(ParseManifest(head, m, error)) << error;  // a version may list no file
  EXPECT_TRUE(m.files.empty());
}

// Up to four random overwrites, deletions or insertions are made to valid text. If the result
// still parses, it must format back to the same bytes. The fixed seed makes every run the same.
TEST(ReleaseManifest, AnyBytesEitherFailOrParseToTheirOwnCanonicalText) {
  const std::string valid = FormatManifest(Sample());
  std::mt19937 random(1234);
  for (int round = 0; round < 3000; ++round) {
    std::string text = valid;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text[at] = static_cast<char>(random()); break;
        case 1: text.erase(at, 1 + random() % 8); break;
        default: text.insert(at, 1, static_cast<char>(random())); break;
      }
      // This keeps the text non-empty, so the next random() % text.size() never divides by zero.
      if (text.empty()) text = "x";
    }
    ReleaseManifest m;
    std::string error;
    if (ParseManifest(text, m, error)) {
      EXPECT_EQ(FormatManifest(m), text) << "round " << round;
    }
  }
}

// Keys are separated by commas and may have blanks around them. Each key is base64 with padding or
// upper-case hex. Empty or blank text gives no keys. A refused setting leaves the list empty and
// not in its earlier state.
TEST(ReleaseManifest, PublicKeySetting) {
  TestKey a, b;
  const std::string textA = EncodePublicKey(a.pub);
  std::string hexB;
  for (uint8_t byte : b.pub) {
    static const char digits[] = "0123456789ABCDEF";
    hexB += digits[byte >> 4];
    hexB += digits[byte & 15];
  }
  // 44 base64 characters with one "=" hold 32 bytes. Without padding, the same length would hold
  // 33 bytes, which one case below refuses.
  ASSERT_EQ(textA.size(), 44u);
  const struct {
    const char* name;
    std::string text;
    bool ok;
    std::vector<PublicKey> keys;
  } cases[] = {
      {"unset", "", true, {}},
      {"blank", "  ", true, {}},
      {"one base64 key", textA, true, {a.pub}},
      {"one hex key", hexB, true, {b.pub}},
      {"two keys for a rotation", " " + textA + " , " + hexB + " ", true, {a.pub, b.pub}},
      {"an empty item", textA + ",", false, {}},
      {"base64 without its padding", textA.substr(0, 43), false, {}},
      {"base64 of 33 bytes", textA.substr(0, 43) + "A", false, {}},
      {"hex one digit short", hexB.substr(1), false, {}},
      {"not a key", "secret", false, {}},
      {"nine keys",
       [&] {
         std::string s = textA;
         for (int i = 0; i < 8; ++i) s += "," + textA;
         return s;
       }(),
       false,
       {}},
  };
  for (const auto& c : cases) {
    // Starting every case with a.pub shows the call replaces the list, whether it succeeds or
    // fails.
    std::vector<PublicKey> keys = {a.pub};  // replaced in every case
    std::string error;
    EXPECT_EQ(ParsePublicKeys(c.text, keys, error), c.ok) << c.name;
    EXPECT_EQ(keys, c.keys) << c.name;
  }
  // Padding bits must be zero: the last character before "=" carries two unused bits.
  std::string loose = textA;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // In canonical output, the two unused low bits of this character's index are zero. OR-ing with 1
  // therefore always changes it, without changing the decoded bytes.
  loose[42] = alphabet[(std::string_view(alphabet).find(loose[42]) | 1)];
  std::vector<PublicKey> keys;
  std::string error;
  EXPECT_FALSE(ParsePublicKeys(loose, keys, error));
}

// A signature passes if any key in the list verifies it over the exact text. No key, a changed
// digit, a flipped bit or a signature of the wrong length each fail.
TEST(ReleaseManifest, SignatureVerifiesOnlyTheSignedBytesWithAConfiguredKey) {
  TestKey signer, other;
  const std::string text = FormatManifest(Sample());
  const std::string signature = signer.Sign(text);
  ASSERT_EQ(signature.size(), kManifestSignatureBytes);
  std::string changed = text;
  // The match's offset plus 8 is the digit after "version ", so the version changes from 7 to 8.
  changed[changed.find("version 7") + 8] = '8';
  std::string flipped = signature;
  flipped[10] ^= 1;
  const struct {
    const char* name;
    std::string text, signature;
    std::vector<PublicKey> keys;
    bool ok;
  } cases[] = {
      {"signer's key", text, signature, {signer.pub}, true},
      {"second of two keys", text, signature, {other.pub, signer.pub}, true},
      {"another key", text, signature, {other.pub}, false},
      {"no key", text, signature, {}, false},
      {"changed text", changed, signature, {signer.pub}, false},
      {"flipped signature bit", text, flipped, {signer.pub}, false},
      {"truncated signature", text, signature.substr(0, 63), {signer.pub}, false},
      {"signature with a byte more", text, signature + "x", {signer.pub}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyManifestSignature(c.text, c.signature, c.keys), c.ok) << c.name;
  }
}

// The digest is written as 64 lower-case hex digits, and an empty input is accepted.
TEST(ReleaseManifest, Sha256) {
  EXPECT_EQ(Sha256Hex("abc", 3),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Sha256Hex("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// urlPath must start and end with "/", and its whole last folder must equal the entry's version.
// That folder is then replaced by the wanted version plus ".manifest". A wanted version of 0 is
// refused, and "/113/" does not match version 13.
TEST(ReleaseManifest, PathBesideTheVersionFolder) {
  const struct {
    std::string urlPath;
    int32_t entryVersion, wanted;
    bool ok;
    std::string path;
  } cases[] = {
      {"/13/", 13, 13, true, "/13.manifest"},
      {"/tools/3/", 3, 5, true, "/tools/5.manifest"},
      {"/a/b/12/", 12, 12, true, "/a/b/12.manifest"},
      {"/113/", 13, 13, false, ""},  // another version's folder
      {"/13", 13, 13, false, ""},
      {"13/", 13, 13, false, ""},
      {"/13/", 13, 0, false, ""},
      {"", 1, 1, false, ""},
  };
  for (const auto& c : cases) {
    std::string path;
    EXPECT_EQ(ManifestPathFor(c.urlPath, c.entryVersion, c.wanted, path), c.ok) << c.urlPath;
    if (c.ok) {
      EXPECT_EQ(path, c.path) << c.urlPath;
    }
  }
  // The folder of another version lies by the same rule.
  std::string path;
  // VersionFolderFor applies the same check and keeps the trailing "/" instead of adding
  // ".manifest".
  ASSERT_TRUE(VersionFolderFor("/tools/3/", 3, 5, path));
  EXPECT_EQ(path, "/tools/5/");
  EXPECT_FALSE(VersionFolderFor("/113/", 13, 5, path));
}

// The statement is exactly four LF-ended lines: "virelda-latest 1", form, version and expiry.
// Manifests, missing or extra lines, version 0, negative expiry, blanks in the form and over-long
// text are all refused.
TEST(ReleaseManifest, LatestStatementFormatsParsesAndRefusesTheRest) {
  const LatestStatement sample{"DEMO_LOCAL", 12, 1900000000};
  const std::string text = FormatLatest(sample);
  EXPECT_EQ(text, "virelda-latest 1\nform DEMO_LOCAL\nversion 12\nexpires 1900000000\n");
  LatestStatement back;
  std::string error;
  ASSERT_TRUE(ParseLatest(text, back, error)) << error;
  EXPECT_EQ(back.form, "DEMO_LOCAL");
  EXPECT_EQ(back.version, 12);
  EXPECT_EQ(back.expires, 1900000000);

  const std::string head = "virelda-latest 1\nform DEMO\n";
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no line end", text.substr(0, text.size() - 1)},
      {"a manifest", "virelda-manifest 2\nform DEMO\nversion 2\nexpires 100\n"},
      {"three lines", head + "version 2\n"},
      {"a fifth line", text + "file 1\n"},
      {"version 0", head + "version 0\nexpires 100\n"},
      {"negative expiry", head + "version 2\nexpires -5\n"},
      {"blank in the form", "virelda-latest 1\nform DE MO\nversion 2\nexpires 100\n"},
      {"over 512 bytes", head + "version 2\nexpires 100\n" + std::string(600, '\n')},
  };
  for (const auto& c : cases) {
    LatestStatement l;
    // error is reused across cases, so it is cleared first to make the non-empty check apply to
    // each case alone.
    error.clear();
    EXPECT_FALSE(ParseLatest(c.text, l, error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

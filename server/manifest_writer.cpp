/*
 * Holds an Ed25519 signing key through OpenSSL and uses it to sign release manifests and latest
 * statements in the mirror tree. A SigningKey owns one EVP_PKEY, which comes from Load (a PEM
 * file) or GenerateSigningKey, and it caches the raw public half. SignPublishedVersion builds a
 * manifest with DescribeVersion from the release lists and the mirror bytes, then checks it
 * against earlier manifests of the form. It signs the formatted text and writes the signature,
 * then the manifest, beside each version folder. SignLatest does the same for the form's newest
 * version.
 */
#include "server/manifest_writer.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <set>

#include "patch/checksum.h"
#include "platform/files.h"
#include "platform/owned_files.h"
#include "server/release_builder.h"

namespace server {
using patch::ManifestFile;
using patch::ReleaseManifest;

namespace {

// key_ is stored as void*; this casts it back to the OpenSSL key it holds.
EVP_PKEY* AsKey(void* p) { return static_cast<EVP_PKEY*>(p); }

}  // namespace

SigningKey::SigningKey() = default;
SigningKey::~SigningKey() {
  if (key_ != nullptr) EVP_PKEY_free(AsKey(key_));
}
// The public key is copied, and the source's key_ is nulled so that only one destructor frees the
// key.
SigningKey::SigningKey(SigningKey&& other) noexcept
    : key_(other.key_), publicKey_(other.publicKey_) {
  other.key_ = nullptr;
}
SigningKey& SigningKey::operator=(SigningKey&& other) noexcept {
  if (this != &other) {
    if (key_ != nullptr) EVP_PKEY_free(AsKey(key_));
    key_ = other.key_;
    publicKey_ = other.publicKey_;
    other.key_ = nullptr;
  }
  return *this;
}

// Adopt takes ownership of pkey on both paths: it frees pkey on refusal, and on success it frees
// any key already held. Only an Ed25519 key whose raw public key exactly fills publicKey_ is kept.
bool SigningKey::Adopt(void* pkey, std::string& error) {
  EVP_PKEY* key = AsKey(pkey);
  size_t length = publicKey_.size();
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_ED25519 ||
      EVP_PKEY_get_raw_public_key(key, publicKey_.data(), &length) != 1 ||
      length != publicKey_.size()) {
    EVP_PKEY_free(key);
    return error = "not an Ed25519 private key", false;
  }
  if (key_ != nullptr) EVP_PKEY_free(AsKey(key_));
  key_ = key;
  return true;
}

bool SigningKey::Load(const std::string& pemPath, std::string& error) {
  std::string pem;
  // A key file is a few hundred bytes; anything far larger is not one.
  constexpr int64_t kMaxKeyFileBytes = 64 * 1024;
  // Checking the size before reading refuses an oversized file without loading it; a negative size
  // counts as unopenable.
  const int64_t size = platform::FileSize(pemPath);
  if (size < 0 || size > kMaxKeyFileBytes || !platform::ReadFile(pemPath, pem)) {
    return error = pemPath + ": cannot be opened", false;
  }
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
  // BIO_free also accepts the null of a failed allocation, so this one call covers both paths.
  BIO_free(bio);
  if (key == nullptr) return error = pemPath + ": no unencrypted PEM private key", false;
  if (!Adopt(key, error)) return error = pemPath + ": " + error, false;
  return true;
}

bool SigningKey::Sign(std::string_view data, std::string& signature, std::string& error) const {
  if (key_ == nullptr) return error = "no signing key", false;
  // Ed25519 signs in one shot: the init call gets no digest, and EVP_DigestSign takes all of the
  // data. Any length other than kManifestSignatureBytes counts as failure. The context is freed on
  // every path.
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char out[patch::kManifestSignatureBytes];
  size_t length = sizeof out;
  const bool ok =
      ctx != nullptr && EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, AsKey(key_)) == 1 &&
      EVP_DigestSign(ctx, out, &length, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) == 1 &&
      length == sizeof out;
  EVP_MD_CTX_free(ctx);
  if (!ok) return error = "the signature cannot be made", false;
  signature.assign(reinterpret_cast<const char*>(out), length);
  return true;
}

bool GenerateSigningKey(const std::string& privatePath, const std::string& publicPath,
                        std::string& publicText, std::string& error) {
  EVP_PKEY* pkey = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  const bool made =
      ctx != nullptr && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &pkey) == 1;
  EVP_PKEY_CTX_free(ctx);
  if (!made) return error = "no key could be generated", false;
  // Wrapping the new key in a SigningKey lets its destructor free it on every later return, and
  // Adopt fills publicKey_ for the public text.
  SigningKey key;
  if (!key.Adopt(pkey, error)) return false;

  // The private key never exists with wider permissions than its owner's.
  std::FILE* file = nullptr;
  platform::SystemError failure;
  if (!platform::CreateOwnerOnlyFile(privatePath, file, failure))
    return error = privatePath + ": cannot be created (an existing key is never overwritten): " +
                   platform::SystemErrorText(failure),
           false;
  const bool written =
      PEM_write_PrivateKey(file, AsKey(key.key_), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // The file is closed even when writing failed. errno is captured right after fclose, before
  // DeleteFile can change it; when only the write failed, closeErrno stays 0.
  const bool closed = std::fclose(file) == 0;
  const int closeErrno = closed ? 0 : errno;
  if (!written || !closed) {
    // A partly written private key is removed, so a failed run leaves no key at privatePath.
    platform::DeleteFile(privatePath);
    return error = privatePath + ": cannot be written: " +
                   platform::SystemErrorText(platform::WriteFailure(closeErrno)),
           false;
  }
  publicText = patch::EncodePublicKey(key.publicKey());
  if (!platform::WriteFile(publicPath, publicText + "\n", true))
    return error = publicPath + ": cannot be written", false;
  return true;
}

bool DescribeVersion(const std::string& releaseDir, const FormRelease& form, int32_t version,
                     int64_t expires, ReleaseManifest& manifest, std::string& error) {
  manifest = ReleaseManifest{};
  // Versions without a check list count as unpublished.
  const auto list = form.checkLists.find(version);
  if (list == form.checkLists.end())
    return error =
               "version " + std::to_string(version) + " of " + form.appName + " is not published",
           false;
  manifest.form = form.appName;
  manifest.version = version;
  manifest.expires = expires;
  // The newest record at or below the version, by published name.
  std::map<std::string, const ReleaseFile*> records;
  for (const ReleaseFile& f : form.files) {
    // The map keeps, for each name, the last record in form.files whose version is at most
    // `version`. Example: records of "a.pak" at 2 and 5, in that order, give version 4 the record
    // of version 2.
    if (f.version <= version) records[f.publishedName] = &f;
  }
  for (const CheckEntry& entry : list->second) {
    const auto it = records.find(entry.name);
    if (it == records.end())
      return error = entry.name + ": in the check list of version " + std::to_string(version) +
                     " but in no file record",
             false;
    const ReleaseFile& record = *it->second;
    // The mirror copy sits at the record's url path plus its published name, under the mirror
    // directory.
    const std::string mirrorPath =
        MirrorDirectory(releaseDir) + record.urlPath + record.publishedName;
    std::string bytes;
    if (!platform::ReadFile(mirrorPath, bytes))
      return error = mirrorPath + ": cannot be read", false;
    // The bytes must match the release list's size and byte sum before they are hashed, so a
    // mirror file changed since publishing stops the signing. Manifest entries follow the order of
    // the check list.
    if (bytes.size() != static_cast<size_t>(record.downloadSize) ||
        patch::MakeChecksum(bytes.data(), bytes.size()) != record.downloadChecksum)
      return error = mirrorPath + ": differs from what the release list records; nothing signed",
             false;
    ManifestFile file;
    file.name = record.publishedName;
    file.version = record.version;
    file.size = static_cast<int64_t>(bytes.size());
    file.sha256 = patch::Sha256Hex(bytes.data(), bytes.size());
    // An empty hex digest means hashing failed, and the manifest is refused rather than signed
    // without one.
    if (file.sha256.empty()) return error = "SHA-256 is not available", false;
    file.sum = record.downloadChecksum;
    file.installedSize = record.size;
    file.installedSum = record.checksum;
    manifest.files.push_back(std::move(file));
  }
  return true;
}

namespace {

// A published version never changes, so a digest signed once stays the digest: every earlier
// manifest of the form that names a file at the same version must agree with the mirror bytes
// (a copy with the same size and byte sum but other bytes is caught here).
bool AgreesWithEarlierManifests(const std::string& releaseDir, const FormRelease& form,
                                const ReleaseManifest& manifest, std::string& error) {
  // Collects every manifest path that any file record's folder could have for any listed version;
  // the set drops duplicates. A manifest that is missing, unparsable or of another form is
  // skipped, not treated as an error.
  std::set<std::string> paths;
  for (const ReleaseFile& r : form.files) {
    for (const ReleaseVersion& v : form.versions) {
      std::string path;
      if (patch::ManifestPathFor(r.urlPath, r.version, v.version, path)) paths.insert(path);
    }
  }
  for (const std::string& path : paths) {
    std::string text;
    ReleaseManifest earlier;
    std::string ignored;
    if (!platform::ReadFile(MirrorDirectory(releaseDir) + path, text) ||
        !patch::ParseManifest(text, earlier, ignored) || earlier.form != form.appName)
      continue;
    for (const ManifestFile& f : manifest.files) {
      const ManifestFile* old = earlier.Find(f.name);
      // Only entries at the same file version are compared, because a file at a newer version is
      // expected to have another digest.
      if (old != nullptr && old->version == f.version && old->sha256 != f.sha256)
        return error = f.name + " (version " + std::to_string(f.version) +
                       "): the mirror copy differs from what " + path +
                       " signed; restore it before signing",
               false;
    }
  }
  return true;
}

}  // namespace

bool SignPublishedVersion(const std::string& releaseDir, const FormRelease& form, int32_t version,
                          int64_t expires, const SigningKey& key, std::vector<std::string>& written,
                          std::string& error) {
  written.clear();
  ReleaseManifest manifest;
  if (!DescribeVersion(releaseDir, form, version, expires, manifest, error) ||
      !AgreesWithEarlierManifests(releaseDir, form, manifest, error))
    return false;
  // The signature covers exactly the text that is written as the manifest.
  const std::string text = patch::FormatManifest(manifest);
  std::string signature;
  if (!key.Sign(text, signature, error)) return false;

  // Beside the version's folder under every url prefix its files use ("/tools/3/" of a file
  // of version 3 gives "/tools/"), so a launcher finds it from whichever file it fetches.
  std::set<std::string> places;
  for (const ManifestFile& f : manifest.files) {
    for (const ReleaseFile& r : form.files) {
      if (r.publishedName != f.name || r.version != f.version) continue;
      std::string path;
      if (patch::ManifestPathFor(r.urlPath, r.version, version, path)) places.insert(path);
    }
  }
  if (places.empty())
    return error = "version " + std::to_string(version) + " of " + form.appName +
                   " has no file in a version folder to sign beside",
           false;
  for (const std::string& place : places) {
    const std::string path = MirrorDirectory(releaseDir) + place;
    // The signature goes first, then the manifest. A failure stops at that place; places already
    // written stay on disk, and `written` lists them.
    if (!WriteReleaseFile(path + std::string(patch::kSignatureSuffix), signature, error) ||
        !WriteReleaseFile(path, text, error))
      return false;
    written.push_back(path);
  }
  return true;
}

bool SignLatest(const std::string& releaseDir, const FormRelease& form, int64_t expires,
                const SigningKey& key, std::string& written, std::string& error) {
  written.clear();
  // LatestVersion below 1 means the form has nothing published, so there is no statement to sign.
  if (form.LatestVersion() < 1) return error = form.appName + " has no published version", false;
  const std::string text = patch::FormatLatest({form.appName, form.LatestVersion(), expires});
  std::string signature;
  if (!key.Sign(text, signature, error)) return false;
  const std::string path = MirrorDirectory(releaseDir) + patch::LatestPath(form.appName);
  if (!WriteReleaseFile(path + std::string(patch::kSignatureSuffix), signature, error) ||
      !WriteReleaseFile(path, text, error))
    return false;
  written = path;
  return true;
}

}  // namespace server

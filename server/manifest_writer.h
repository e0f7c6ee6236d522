// Signing keys and signed manifests of a release (formats: patch/release_manifest.h).
//
// What a caller may rely on:
//  - A signing key is an Ed25519 private key in a PEM file (PKCS#8, unencrypted), written by
//    GenerateSigningKey with mode 0600; the public half is published as base64 text for the
//    launchers' `update.public_key`.
//  - SignPublishedVersion describes the files of one published version as the mirror tree of the
//    release directory holds them: every mirror copy must still have the size and byte sum the
//    release list records and the SHA-256 any earlier manifest of the form signed for it, or
//    nothing is signed. The manifest and its signature are written by
//    renames (a reader sees the old pair or the new manifest), beside the version's folder under
//    every url prefix its files use. Signing again (a new expiry, another key) rewrites the pair
//    and changes nothing else.
//  - No exceptions; failures answer false with a message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "patch/release_manifest.h"
#include "server/release_model.h"

namespace server {

class SigningKey {
 public:
  SigningKey();
  ~SigningKey();
  SigningKey(SigningKey&&) noexcept;
  SigningKey& operator=(SigningKey&&) noexcept;

  bool Load(const std::string& pemPath, std::string& error);
  bool valid() const { return key_ != nullptr; }
  const patch::PublicKey& publicKey() const { return publicKey_; }
  // The 64-byte Ed25519 signature of `data`.
  bool Sign(std::string_view data, std::string& signature, std::string& error) const;

 private:
  friend bool GenerateSigningKey(const std::string&, const std::string&, std::string&,
                                 std::string&);
  bool Adopt(void* pkey, std::string& error);
  void* key_ = nullptr;  // EVP_PKEY
  patch::PublicKey publicKey_{};
};

// Writes a new key pair: the private key to `privatePath` (0600; an existing file is never
// overwritten) and the public key's base64 text plus a line end to `publicPath`.
bool GenerateSigningKey(const std::string& privatePath, const std::string& publicPath,
                        std::string& publicText, std::string& error);

// The manifest of `form` at `version` from the release directory's lists and mirror tree.
bool DescribeVersion(const std::string& releaseDir, const FormRelease& form, int32_t version,
                     int64_t expires, patch::ReleaseManifest& manifest, std::string& error);

// Describes, signs and writes the manifest of (form, version). `written` receives the mirror
// paths of the manifests written.
bool SignPublishedVersion(const std::string& releaseDir, const FormRelease& form, int32_t version,
                          int64_t expires, const SigningKey& key, std::vector<std::string>& written,
                          std::string& error);

// Signs the form's latest statement (its newest published version, valid until `expires`) and
// writes it with its signature at the root of the mirror tree (patch::LatestPath). `written`
// receives the statement's path.
bool SignLatest(const std::string& releaseDir, const FormRelease& form, int64_t expires,
                const SigningKey& key, std::string& written, std::string& error);

}  // namespace server

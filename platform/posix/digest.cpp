/*
 * SHA-256 hashing and Ed25519 signature checks through OpenSSL's EVP interface.
 */
#include <openssl/evp.h>

#include <memory>

#include "platform/digest.h"

namespace platform {

Sha256Stream::Sha256Stream() {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  // A context that fails to initialise is freed and left null, so Add then ignores all input.
  if (context != nullptr && EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(context);
    context = nullptr;
  }
  context_ = context;
}

Sha256Stream::~Sha256Stream() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256Stream::Add(const void* data, size_t size) {
  // After one failed update failed_ stays set, and all later data is skipped.
  if (context_ == nullptr || failed_ || size == 0) return;
  if (EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), data, size) != 1) failed_ = true;
}

bool Sha256Stream::Finish(uint8_t (&digest)[kSha256Bytes]) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Success needs both a finished digest and exactly kSha256Bytes of it.
  if (EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), out, &length) != 1 ||
      length != kSha256Bytes)
    return false;
  std::copy(out, out + kSha256Bytes, digest);
  return true;
}

bool VerifyEd25519(const std::array<uint8_t, kEd25519KeyBytes>& key,
                   const std::array<uint8_t, kEd25519SignatureBytes>& signature,
                   const void* message, size_t size) {
  // Both unique_ptrs free their OpenSSL objects on every return path.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()),
      &EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                  &EVP_MD_CTX_free);
  // Ed25519 takes no separate digest, hence the null type, and is verified in one shot over the
  // whole message with EVP_DigestVerify.
  if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                          static_cast<const unsigned char*>(message), size) == 1;
}

}  // namespace platform

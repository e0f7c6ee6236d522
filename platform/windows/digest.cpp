#include <gcrypt.h>

#include <climits>
#include <cstring>

#include "platform/digest.h"

namespace platform {
namespace {

// libgcrypt must be told once, before any other call, that the process uses it; its secure
// memory is for secret keys, which a check of public signatures never holds.
bool LibraryReady() {
  static const bool ready = [] {
    if (gcry_check_version(GCRYPT_VERSION) == nullptr) return false;
    gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
    gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    return true;
  }();
  return ready;
}

// libgcrypt ends the process ("mulm_25519: different sizes") on a key whose y coordinate is below
// 2^192 or whose x coordinate is 0 (y = p - 1). No key made by a key generator is either (the
// chance is about 2^-63), so such a key is refused here rather than handed on.
bool KeyTheLibraryCanTake(const std::array<uint8_t, kEd25519KeyBytes>& key) {
  bool high = (key[31] & 0x7f) != 0;
  for (size_t i = 24; i < 31; ++i) high = high || key[i] != 0;
  if (!high) return false;
  // p - 1 = 2^255 - 20, little-endian: ec ff .. ff 7f.
  bool minusOne = key[0] == 0xec && (key[31] & 0x7f) == 0x7f;
  for (size_t i = 1; i < 31; ++i) minusOne = minusOne && key[i] == 0xff;
  return !minusOne;
}

struct Sexp {
  gcry_sexp_t value = nullptr;
  ~Sexp() { gcry_sexp_release(value); }
};

}  // namespace

Sha256Stream::Sha256Stream() {
  gcry_md_hd_t handle = nullptr;
  if (LibraryReady() && gcry_md_open(&handle, GCRY_MD_SHA256, 0) == 0) context_ = handle;
}

Sha256Stream::~Sha256Stream() {
  if (context_ != nullptr) gcry_md_close(static_cast<gcry_md_hd_t>(context_));
}

void Sha256Stream::Add(const void* data, size_t size) {
  if (context_ == nullptr || failed_ || size == 0) return;
  gcry_md_write(static_cast<gcry_md_hd_t>(context_), data, size);
}

bool Sha256Stream::Finish(uint8_t (&digest)[kSha256Bytes]) {
  const unsigned char* out = gcry_md_read(static_cast<gcry_md_hd_t>(context_), GCRY_MD_SHA256);
  if (out == nullptr) return false;
  std::memcpy(digest, out, kSha256Bytes);
  return true;
}

bool VerifyEd25519(const std::array<uint8_t, kEd25519KeyBytes>& key,
                   const std::array<uint8_t, kEd25519SignatureBytes>& signature,
                   const void* message, size_t size) {
  // The s-expression builder takes lengths as int.
  if (!LibraryReady() || size > static_cast<size_t>(INT_MAX) || !KeyTheLibraryCanTake(key))
    return false;
  Sexp publicKey, signed_value, data;
  if (gcry_sexp_build(&publicKey.value, nullptr,
                      "(public-key (ecc (curve Ed25519) (flags eddsa) (q %b)))",
                      static_cast<int>(key.size()), key.data()) != 0 ||
      gcry_sexp_build(&signed_value.value, nullptr, "(sig-val (eddsa (r %b) (s %b)))", 32,
                      signature.data(), 32, signature.data() + 32) != 0 ||
      gcry_sexp_build(&data.value, nullptr, "(data (flags eddsa) (hash-algo sha512) (value %b))",
                      static_cast<int>(size), message) != 0)
    return false;
  return gcry_pk_verify(signed_value.value, data.value, publicKey.value) == 0;
}

}  // namespace platform

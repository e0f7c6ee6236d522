// SHA-256 and Ed25519 signature checks for signed releases, over the system's crypto library
// (OpenSSL on Linux, libgcrypt on Windows).
//
// Contract: every function is thread-safe; a Sha256Stream belongs to one thread at a time.
// Nothing throws. A digest that cannot be made answers empty, a signature that cannot be checked
// answers false: a failure of the library never reads as a match.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

inline constexpr size_t kSha256Bytes = 32;
inline constexpr size_t kEd25519KeyBytes = 32;
inline constexpr size_t kEd25519SignatureBytes = 64;

// SHA-256 of bytes that come in pieces. Hex() gives 64 lower-case hex digits over all pieces
// at once and may be asked once (a second call answers empty rather than a wrong digest).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  void Add(const void* data, size_t size);
  std::string Hex();

 private:
  bool Finish(uint8_t (&digest)[kSha256Bytes]);

  void* context_ = nullptr;  // the library's digest state; null when it could not be made
  bool failed_ = false;
};

// SHA-256 of the bytes as 64 lower-case hex digits; empty only when the digest cannot be made.
std::string Sha256Hex(const void* data, size_t size);

// True when `signature` is a valid Ed25519 signature (RFC 8032, pure form) of the message under
// `key`.
bool VerifyEd25519(const std::array<uint8_t, kEd25519KeyBytes>& key,
                   const std::array<uint8_t, kEd25519SignatureBytes>& signature,
                   const void* message, size_t size);

}  // namespace platform

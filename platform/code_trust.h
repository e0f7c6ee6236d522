// The system's own verification of an embedded Authenticode signature (WinTrust and CryptoAPI on
// Windows): the verdict on a signed file and its signer's certificate. The code signing of the
// launch layer (launch/authenticode.h) runs on it on Windows; there is no other implementation
// (elsewhere the launch layer verifies with OpenSSL).
//
// VerifyEmbeddedSignature answers the trust provider's own result codes (TRUST_E_..., CERT_E_...):
// the signature and the image digest are the provider's verdict, with no revocation checking and
// no network retrieval; after that the signer's chain is checked here, as of the time the provider
// verified the signature at (a verified time stamp's time, else now) or `at` when it is not 0,
// for code signing, and it must end in a trusted root: a certificate of the PEM file
// `trustedRoots` (its "CERTIFICATE" blocks; a file that cannot be read trusts nothing), or the
// system's root store when `trustedRoots` is empty.
//
// Contract: any file contents give an answer, never a fault. Thread-safe; never throws.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace platform {

struct CodeTrustVerdict {
  uint32_t code = 0;       // 0: trusted
  uint32_t lastError = 0;  // the system's last error after the provider answered
};

CodeTrustVerdict VerifyEmbeddedSignature(const std::string& path, const std::string& trustedRoots,
                                         time_t at);

// The first signer's certificate of the file's embedded signature: its simple display name
// (UTF-8) and its serial's bytes, most significant first. Verifies nothing; false when the file
// has no readable signature or the certificate is not in it.
bool ReadEmbeddedSigner(const std::string& path, std::string& displayName,
                        std::vector<uint8_t>& serial);

}  // namespace platform

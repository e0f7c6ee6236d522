// Authenticode verification of a PE file with OpenSSL.
//
// The answers carry the result codes of a trust provider (trust::), because the
// launcher's report sentences are chosen by them (code_signing.h). What is checked, in order:
// the PE certificate table holds a PKCS#7 SignedData of Authenticode's indirect-data type; the
// signer's signature over it verifies; the image digest recomputed from the file equals the signed
// one; the signer's chain verifies against the trust store (the system's, or the PEM bundle named
// by `caBundle`) and the signer may sign code (extended key usage). No revocation checking.
// The chain is checked at the signing time when the signer's signature carries a time stamp that
// verifies (timestamp.h says which forms and what is checked), else at `now` (0: the current
// time). A time stamp that is present but does not verify refuses the signature (kTimeStamp).
//
// Contract: any file contents give an answer, never a fault. Thread-safe; never throws.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace launch {

namespace trust {
inline constexpr uint32_t kSuccess = 0;
inline constexpr uint32_t kNoSignature = 0x800B0100;         // TRUST_E_NOSIGNATURE
inline constexpr uint32_t kSubjectFormUnknown = 0x800B0003;  // TRUST_E_SUBJECT_FORM_UNKNOWN
inline constexpr uint32_t kProviderUnknown = 0x800B0001;     // TRUST_E_PROVIDER_UNKNOWN
inline constexpr uint32_t kExplicitDistrust = 0x800B0111;    // TRUST_E_EXPLICIT_DISTRUST
inline constexpr uint32_t kSubjectNotTrusted = 0x800B0004;   // TRUST_E_SUBJECT_NOT_TRUSTED
inline constexpr uint32_t kSecuritySettings = 0x80092026;    // CRYPT_E_SECURITY_SETTINGS
inline constexpr uint32_t kBadDigest = 0x80096010;           // TRUST_E_BAD_DIGEST
inline constexpr uint32_t kNoSignerCert = 0x80096002;        // TRUST_E_NO_SIGNER_CERT
inline constexpr uint32_t kCertSignature = 0x80096004;       // TRUST_E_CERT_SIGNATURE
inline constexpr uint32_t kExpired = 0x800B0101;             // CERT_E_EXPIRED
inline constexpr uint32_t kWrongUsage = 0x800B0110;          // CERT_E_WRONG_USAGE
inline constexpr uint32_t kUntrustedRoot = 0x800B0109;       // CERT_E_UNTRUSTEDROOT
inline constexpr uint32_t kChaining = 0x800B010A;            // CERT_E_CHAINING
inline constexpr uint32_t kFileError = 0x80092003;           // CRYPT_E_FILE_ERROR
inline constexpr uint32_t kBadEncoding = 0x8009310B;         // CRYPT_E_ASN1_BADTAG
inline constexpr uint32_t kTimeStamp = 0x80096005;           // TRUST_E_TIME_STAMP
}  // namespace trust

struct TrustAnswer {
  uint32_t code = trust::kSuccess;
  uint32_t lastError = 0;  // the detail beside kNoSignature, as a trust provider's last error
};

// `now` exists so that a check can be made as of another moment (a later day, when a certificate
// has expired); the launcher leaves it at 0.
TrustAnswer VerifyAuthenticode(const std::string& path, const std::string& caBundle,
                               time_t now = 0);

struct SignerIdentity {
  std::string displayName;      // simple display name, UTF-8
  std::vector<uint8_t> serial;  // the serial's stored bytes, most significant first
};

// Reads the first signer's certificate of the file's signature. Verifies nothing; false (and an
// empty identity) when the file has no readable signature or the certificate is not in it.
bool ReadAuthenticodeSigner(const std::string& path, SignerIdentity& out);

}  // namespace launch

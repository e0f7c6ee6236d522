// Authenticode verification on Windows: the system's trust provider (platform/code_trust.h) with
// the same gate on the file's shape as the OpenSSL verification elsewhere, so that a file answers
// alike on every system: no PE image, or bytes behind the certificate table (which the image
// digest does not cover), is refused before the provider is asked.
#include "launch/authenticode.h"
#include "launch/pe_image.h"
#include "platform/code_trust.h"
#include "platform/files.h"

namespace launch {

TrustAnswer VerifyAuthenticode(const std::string& path, const std::string& caBundle, time_t now) {
  {
    platform::File file;
    if (!file.Open(path, platform::File::Mode::Read)) {
      return {trust::kNoSignature, trust::kFileError};
    }
    PeSignatureLayout layout;
    switch (ReadPeSignatureLayout(file, layout)) {
      case PeLayoutResult::Ok: break;
      case PeLayoutResult::NotPe: return {trust::kSubjectFormUnknown, 0};
      case PeLayoutResult::BadCertificateTable: return {trust::kNoSignature, trust::kBadEncoding};
      case PeLayoutResult::ReadFailed: return {trust::kNoSignature, trust::kFileError};
    }
  }
  const platform::CodeTrustVerdict verdict = platform::VerifyEmbeddedSignature(path, caBundle, now);
  return {verdict.code, verdict.lastError};
}

bool ReadAuthenticodeSigner(const std::string& path, SignerIdentity& out) {
  out = SignerIdentity{};
  if (platform::ReadEmbeddedSigner(path, out.displayName, out.serial)) return true;
  out = SignerIdentity{};
  return false;
}

}  // namespace launch

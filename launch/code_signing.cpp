/*
 * Turns the trust answers of VerifyAuthenticode into report sentences and builds both launcher
 * checks on them. VerifySignature gets the answer and appends its sentence. VerifyCodeSigner runs
 * VerifySignature first, then compares the signer name and serial read from the same file. A null
 * report is accepted everywhere and simply receives nothing.
 */
#include "launch/code_signing.h"

#include <algorithm>
#include <cstdio>

namespace launch {

namespace {

void Append(std::string* report, const std::string& sentence) {
  if (report != nullptr) *report += sentence;
}

// A later sentence goes on its own line.
void AppendLine(std::string* report, const std::string& sentence) {
  if (report == nullptr) return;
  // The line feed goes only between sentences, so the first sentence written to an empty report
  // has none before it.
  if (!report->empty()) *report += "\n";
  *report += sentence;
}

}  // namespace

std::string SignatureReportSentence(const std::string& path, const TrustAnswer& answer) {
  switch (answer.code) {
    case trust::kSuccess:
      return "The file \"" + path + "\" is signed and the signature was verified.";
    case trust::kNoSignature:
      // The same code splits on its detail: a lastError of kNoSignature means "not signed", while
      // the Windows gate's {kNoSignature, kFileError} for an unopenable file gives the
      // unknown-error sentence.
      if (answer.lastError == trust::kNoSignature ||
          answer.lastError == trust::kSubjectFormUnknown ||
          answer.lastError == trust::kProviderUnknown) {
        return "The file \"" + path + "\" is not signed.";
      }
      return "An unknown error occurred trying to verify the signature of the \"" + path +
             "\" file.";
    case trust::kExplicitDistrust: return "The signature is present, but specifically disallowed.";
    case trust::kSubjectNotTrusted: return "The signature is present, but not trusted.";
    case trust::kSecuritySettings:
      return "CRYPT_E_SECURITY_SETTINGS - The hash representing the subject or the publisher "
             "wasn't "
             "explicitly trusted by the admin and admin policy has disabled user trust. No "
             "signature, "
             "publisher or timestamp errors.";
    default: {
      char text[32];
      // Any other code is printed in hex, e.g. kBadDigest gives "Error is: 0x80096010." (21
      // characters), which fits the 32-byte buffer.
      std::snprintf(text, sizeof text, "Error is: 0x%x.", static_cast<unsigned>(answer.code));
      return text;
    }
  }
}

bool VerifySignature(const std::string& path, std::string* report, const std::string& caBundle) {
  const TrustAnswer answer = VerifyAuthenticode(path, caBundle);
  Append(report, SignatureReportSentence(path, answer));
  return answer.code == trust::kSuccess;
}

bool VerifyCodeSigner(const std::string& path, const std::string& signer,
                      std::span<const uint8_t> serial, std::string* report,
                      const std::string& caBundle) {
  if (path.empty() || signer.empty()) {
    Append(report, "path or singer is empty. Process: " + path + "signer: " + signer);
    return false;
  }
  // The signer is read only after the signature verified, because ReadAuthenticodeSigner checks
  // nothing itself.
  if (!VerifySignature(path, report, caBundle)) return false;

  SignerIdentity found;  // stays empty when the signer cannot be read
  ReadAuthenticodeSigner(path, found);
  // Compared byte for byte, so letter case counts; an unreadable signer leaves an empty name,
  // which cannot equal the non-empty `signer` required above.
  if (found.displayName != signer) {
    AppendLine(report, "signer is not equal. process signer: " + found.displayName +
                           "target signer: " + signer);
    return false;
  }
  // Both serials must be exactly 16 bytes, so an empty expected serial (an unparsable setting)
  // never matches.
  if (found.serial.size() == 16 && serial.size() == 16 &&
      std::equal(found.serial.begin(), found.serial.end(), serial.begin())) {
    return true;
  }
  AppendLine(report, "serial number is not equal.");
  return false;
}

}  // namespace launch

/*
 * Checks the Authenticode signature of a PE file with OpenSSL and reads who signed it. Both public
 * entry points first load the file through the PE layout reader, take the certificate table's
 * SignedData and parse it as PKCS#7 of the indirect-data type. Verification then runs in a fixed
 * order: read the digest algorithm and expected image digest, find the signer certificate, check
 * the signer's signature over the indirect data, recompute the image digest, check any time stamp,
 * and build the chain at the chosen time. The first failing step decides the answer. Reading the
 * signer stops after loading and checks none of this.
 */
#include "launch/authenticode.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <ctime>
#include <memory>

#include "launch/pe_image.h"
#include "launch/timestamp.h"
#include "launch/openssl_ptr.h"
#include "launch/trust_store.h"
#include "platform/files.h"

namespace launch {

namespace {

constexpr uint32_t kBadSignature = 0x80090006;  // NTE_BAD_SIGNATURE
constexpr const char* kSpcIndirectDataOid = "1.3.6.1.4.1.311.2.1.4";

using launch_ssl::Deleter;
using launch_ssl::MdCtxPtr;
using launch_ssl::Pkcs7Ptr;
using launch_ssl::StoreCtxPtr;
using launch_ssl::StorePtr;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using SigPtr = std::unique_ptr<X509_SIG, Deleter<X509_SIG, X509_SIG_free>>;

// OpenSSL keeps failures in a per-thread queue; none of them is ours to keep.
struct ErrorQueueGuard {
  // Runs when the guard leaves scope, whichever return was taken, so later callers on the thread
  // never see errors queued by this file's calls.
  ~ErrorQueueGuard() { ERR_clear_error(); }
};

// The digest pass rereads the file by the layout, and the indirect-data pointers point into p7, so
// none of the three may be dropped while the others are still in use.
struct LoadedSignature {
  platform::File file;
  PeSignatureLayout layout;
  Pkcs7Ptr p7;
};

// Keeps the no-signature code and carries the specific cause, such as a file error or bad
// encoding, as the detail.
TrustAnswer NoSignature(uint32_t detail) { return {trust::kNoSignature, detail}; }

// Opens the file, finds its certificate table and parses the SignedData of Authenticode's type.
TrustAnswer LoadSignature(const std::string& path, LoadedSignature& out) {
  if (!out.file.Open(path, platform::File::Mode::Read)) return NoSignature(trust::kFileError);
  // Each layout outcome maps to its own answer; only a file that is not PE at all gets the
  // unknown-subject code instead of the no-signature one.
  switch (ReadPeSignatureLayout(out.file, out.layout)) {
    case PeLayoutResult::Ok: break;
    case PeLayoutResult::NotPe: return {trust::kSubjectFormUnknown, 0};
    case PeLayoutResult::BadCertificateTable: return NoSignature(trust::kBadEncoding);
    case PeLayoutResult::ReadFailed: return NoSignature(trust::kFileError);
  }
  std::string blob;
  switch (ReadSignedDataBlob(out.file, out.layout, blob)) {
    case PeBlobResult::Found: break;
    case PeBlobResult::NoSignedData: return NoSignature(trust::kNoSignature);
    case PeBlobResult::Malformed: return NoSignature(trust::kBadEncoding);
    case PeBlobResult::ReadFailed: return NoSignature(trust::kFileError);
  }
  const unsigned char* p = reinterpret_cast<const unsigned char*>(blob.data());
  out.p7.reset(d2i_PKCS7(nullptr, &p, static_cast<long>(blob.size())));
  PKCS7* p7 = out.p7.get();
  // Every pointer that later steps follow is checked here, so ParseIndirectData and the verifier
  // can read p7->d.sign->contents without further null tests.
  if (p7 == nullptr || !PKCS7_type_is_signed(p7) || p7->d.sign == nullptr ||
      p7->d.sign->contents == nullptr || p7->d.sign->contents->type == nullptr) {
    return NoSignature(trust::kBadEncoding);
  }
  // The type is printed in dotted numeric form (last argument 1) into a zeroed buffer, so the
  // comparison is against digits, never a long name.
  char oid[64] = {};
  OBJ_obj2txt(oid, sizeof oid, p7->d.sign->contents->type, 1);
  if (std::strcmp(oid, kSpcIndirectDataOid) != 0) return NoSignature(trust::kBadEncoding);
  // This default answer is the one callers accept through their kSuccess test.
  return {};
}

// The content pointer borrows from the PKCS#7 object's memory, so an IndirectData is valid only
// while its LoadedSignature lives.
struct IndirectData {
  const unsigned char* signedContent = nullptr;  // the content octets the signer digested
  long signedLength = 0;
  const EVP_MD* md = nullptr;
  std::string imageDigest;
};

// SpcIndirectDataContent ::= SEQUENCE { data SpcAttributeTypeAndOptionalValue,
//                                       messageDigest DigestInfo }
bool ParseIndirectData(const PKCS7* p7, IndirectData& out) {
  const ASN1_TYPE* other = p7->d.sign->contents->d.other;
  if (other == nullptr || other->type != V_ASN1_SEQUENCE || other->value.sequence == nullptr)
    return false;
  const unsigned char* const begin = other->value.sequence->data;
  const long total = other->value.sequence->length;
  const unsigned char* p = begin;
  long length = 0;
  int tag = 0, xclass = 0;
  int r = ASN1_get_object(&p, &length, &tag, &xclass, total);
  // Only a definite-length constructed SEQUENCE passes: the top bit flags a parse error and 0x21
  // marks indefinite length, so length is the exact content size.
  if ((r & 0x80) != 0 || r != V_ASN1_CONSTRUCTED || tag != V_ASN1_SEQUENCE) return false;
  // The signer digested the sequence's content without its tag and length.
  out.signedContent = p;
  out.signedLength = length;
  const unsigned char* const end = p + length;

  // ASN1_get_object leaves element at the first field's content, so adding its length skips the
  // whole data field; at least one byte must remain for the DigestInfo.
  const unsigned char* element = p;
  long elementLength = 0;
  r = ASN1_get_object(&element, &elementLength, &tag, &xclass, end - p);
  if ((r & 0x80) != 0 || r == 0x21) return false;  // bad, or indefinite length
  element += elementLength;
  if (element >= end) return false;

  const unsigned char* q = element;
  // DigestInfo has the same algorithm-and-octets shape as X509_SIG, so it is decoded as one,
  // bounded by the sequence's end.
  SigPtr digestInfo(d2i_X509_SIG(nullptr, &q, end - element));
  if (!digestInfo) return false;
  const X509_ALGOR* algorithm = nullptr;
  const ASN1_OCTET_STRING* digest = nullptr;
  X509_SIG_get0(digestInfo.get(), &algorithm, &digest);
  const ASN1_OBJECT* object = nullptr;
  X509_ALGOR_get0(&object, nullptr, nullptr, algorithm);
  // Only these four digests are accepted; any other algorithm makes the whole indirect data
  // unreadable.
  switch (OBJ_obj2nid(object)) {
    case NID_sha1: out.md = EVP_sha1(); break;
    case NID_sha256: out.md = EVP_sha256(); break;
    case NID_sha384: out.md = EVP_sha384(); break;
    case NID_sha512: out.md = EVP_sha512(); break;
    default: return false;
  }
  // Kept as raw bytes for a byte-for-byte compare with the recomputed digest; a value of the wrong
  // length simply never matches.
  out.imageDigest.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(digest)),
                         static_cast<size_t>(ASN1_STRING_length(digest)));
  return true;
}

// The range walker's callback returns nothing, so a failed update is recorded in ok and checked
// with the read result before finishing; for SHA-256, length comes back as 32.
bool ComputeImageDigest(const LoadedSignature& signature, const EVP_MD* md, std::string& out) {
  MdCtxPtr ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return false;
  bool ok = true;
  const bool read =
      ForEachDigestedRange(signature.file, signature.layout, [&](const uint8_t* data, size_t n) {
        if (EVP_DigestUpdate(ctx.get(), data, n) != 1) ok = false;
      });
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!read || !ok || EVP_DigestFinal_ex(ctx.get(), value, &length) != 1) return false;
  out.assign(reinterpret_cast<const char*>(value), length);
  return true;
}

// The first SignerInfo, which the signature and its time stamp belong to.
PKCS7_SIGNER_INFO* FirstSignerInfo(PKCS7* p7) {
  // A signature without any SignerInfo gives null, which callers turn into a missing-signer
  // answer; SignerInfos after the first are never looked at.
  STACK_OF(PKCS7_SIGNER_INFO)* infos = PKCS7_get_signer_info(p7);
  if (infos == nullptr || sk_PKCS7_SIGNER_INFO_num(infos) < 1) return nullptr;
  return sk_PKCS7_SIGNER_INFO_value(infos, 0);
}

// The certificate the first SignerInfo names by issuer and serial, from the signature's own set.
X509* FirstSignerCertificate(PKCS7* p7) {
  PKCS7_SIGNER_INFO* info = FirstSignerInfo(p7);
  if (info == nullptr || info->issuer_and_serial == nullptr || p7->d.sign->cert == nullptr)
    return nullptr;
  // The match is searched only among the certificates embedded in the signature; the returned
  // pointer stays owned by p7 and must not be freed.
  return X509_find_by_issuer_and_serial(p7->d.sign->cert, info->issuer_and_serial->issuer,
                                        info->issuer_and_serial->serial);
}

// For example an expired or not-yet-valid certificate gives kExpired, and any error not listed
// falls to the generic chaining code.
uint32_t MapChainError(int error) {
  switch (error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return trust::kExpired;
    case X509_V_ERR_CERT_REJECTED: return trust::kExplicitDistrust;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED: return trust::kUntrustedRoot;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return trust::kCertSignature;
    case X509_V_ERR_INVALID_PURPOSE: return trust::kWrongUsage;
    default: return trust::kChaining;
  }
}

TrustAnswer VerifyChain(PKCS7* p7, X509* signer, const std::string& caBundle, time_t at) {
  // A store or context that cannot be built counts as a chaining failure with no detail.
  StorePtr store(NewTrustStore(caBundle, at));
  if (!store) return {trust::kChaining, 0};
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  // The signature's own certificate set serves as the untrusted intermediates between the signer
  // and a root.
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), signer, p7->d.sign->cert) != 1) {
    return {trust::kChaining, 0};
  }
  // Code signing is checked below by its extended key usage; OpenSSL 3.0 has no purpose for it.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
  if (X509_verify_cert(ctx.get()) != 1)
    return {MapChainError(X509_STORE_CTX_get_error(ctx.get())), 0};
  // UINT32_MAX means the certificate has no extended key usage extension, which is accepted; one
  // that exists must allow code signing or any usage.
  const uint32_t usage = X509_get_extended_key_usage(signer);
  if (usage != UINT32_MAX && (usage & (XKU_CODE_SIGN | XKU_ANYEKU)) == 0)
    return {trust::kWrongUsage, 0};
  return {};
}

// Converts any ASN.1 string type to UTF-8 and frees OpenSSL's buffer; a failed conversion gives an
// empty text.
std::string Utf8(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  const int n = ASN1_STRING_to_UTF8(&out, s);
  if (n < 0 || out == nullptr) return {};
  std::string text(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return text;
}

// The simple display name: the first of common name, organizational unit, organization and
// e-mail address in the subject, else the first e-mail alternative name.
std::string SimpleDisplayName(X509* certificate) {
  const X509_NAME* subject = X509_get_subject_name(certificate);
  // The first attribute type present ends the search even if its text converts to empty;
  // alternative names are consulted only when none of the four appear.
  for (int nid :
       {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    const int index = X509_NAME_get_index_by_NID(subject, nid, -1);
    if (index >= 0) {
      return Utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
    }
  }
  std::string name;
  // The decoded extension is a fresh copy, freed below after the scan for the first e-mail entry.
  auto* alt = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  if (alt != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(alt) && name.empty(); ++i) {
      const GENERAL_NAME* g = sk_GENERAL_NAME_value(alt, i);
      if (g->type == GEN_EMAIL) name = Utf8(g->d.rfc822Name);
    }
    GENERAL_NAMES_free(alt);
  }
  return name;
}

// The INTEGER's content octets as stored (a positive serial with its top bit set keeps its leading
// zero byte).
std::vector<uint8_t> SerialBytes(X509* certificate) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(certificate);
  unsigned char* der = nullptr;
  // i2d gives tag, length and content, and ASN1_get_object strips the first two: for serial 128
  // the DER is 02 02 00 80 and the bytes kept are 00 80.
  const int n = i2d_ASN1_INTEGER(serial, &der);
  if (n <= 0 || der == nullptr) return {};
  std::vector<uint8_t> bytes;
  const unsigned char* p = der;
  long length = 0;
  int tag = 0, xclass = 0;
  const int r = ASN1_get_object(&p, &length, &tag, &xclass, n);
  if ((r & 0x80) == 0 && tag == V_ASN1_INTEGER) bytes.assign(p, p + length);
  OPENSSL_free(der);
  return bytes;
}

}  // namespace

TrustAnswer VerifyAuthenticode(const std::string& path, const std::string& caBundle, time_t now) {
  ErrorQueueGuard errors;
  LoadedSignature signature;
  const TrustAnswer loaded = LoadSignature(path, signature);
  if (loaded.code != trust::kSuccess) return loaded;
  PKCS7* p7 = signature.p7.get();

  IndirectData indirect;
  // Each step returns its own code, so the answer names which one broke: encoding, missing signer,
  // signature, file read, digest, time stamp, then chain.
  if (!ParseIndirectData(p7, indirect)) return NoSignature(trust::kBadEncoding);
  X509* signer = FirstSignerCertificate(p7);
  if (signer == nullptr) return {trust::kNoSignerCert, 0};

  // The signer's signature over the indirect data (and its signed attributes).
  // A filter on top of the memory BIO: PKCS7_verify copies a bare memory BIO into one of its own
  // and loses that copy on some failures (OpenSSL 3.0).
  BioPtr memory(BIO_new_mem_buf(indirect.signedContent, static_cast<int>(indirect.signedLength)));
  BioPtr content(BIO_new(BIO_f_null()));
  StorePtr unused(X509_STORE_new());
  if (!memory || !content || !unused) return {kBadSignature, 0};
  // BIO_push hands the memory BIO to the filter, whose BIO_free_all frees both; releasing it keeps
  // it from being freed twice.
  BIO_push(content.get(), memory.release());
  // PKCS7_NOVERIFY limits this to the signer's signature and signed attributes over the content,
  // leaving the chain to VerifyChain; the empty store is never consulted.
  if (PKCS7_verify(p7, nullptr, unused.get(), content.get(), nullptr,
                   PKCS7_NOVERIFY | PKCS7_BINARY) != 1) {
    return {kBadSignature, 0};
  }

  std::string actual;
  if (!ComputeImageDigest(signature, indirect.md, actual)) return NoSignature(trust::kFileError);
  // Matching bytes tie the signature to this file's digested ranges, so any change within them
  // ends here.
  if (actual != indirect.imageDigest) return {trust::kBadDigest, 0};

  // A verified time stamp moves the chain check to the signing time; a damaged one refuses.
  if (now == 0) now = std::time(nullptr);
  // Only a Valid stamp replaces now for the chain check; any other result except Invalid falls
  // back to now.
  const TimeStamp stamp = VerifyTimeStamp(p7, FirstSignerInfo(p7), caBundle, now);
  if (stamp.result == TimeStampResult::Invalid) return {trust::kTimeStamp, 0};
  return VerifyChain(p7, signer, caBundle,
                     stamp.result == TimeStampResult::Valid ? stamp.time : now);
}

// Only loads the signature and finds the signer certificate; nothing here verifies the signature,
// the digest or the chain.
bool ReadAuthenticodeSigner(const std::string& path, SignerIdentity& out) {
  ErrorQueueGuard errors;
  // Reset first, so a false result always leaves both fields empty.
  out = SignerIdentity{};
  LoadedSignature signature;
  if (LoadSignature(path, signature).code != trust::kSuccess) return false;
  X509* signer = FirstSignerCertificate(signature.p7.get());
  if (signer == nullptr) return false;
  out.displayName = SimpleDisplayName(signer);
  out.serial = SerialBytes(signer);
  return true;
}

}  // namespace launch

/*
 * Checks the time stamp in a signer's unsigned attributes and returns the time at which it shows
 * the signature value existed. VerifyTimeStamp looks for the RFC 3161 token attribute first and
 * the PKCS #9 countersignature second. A present attribute goes to VerifyRfc3161 or
 * VerifyCountersignature, and one whose value is not a SEQUENCE is Invalid without trying the
 * other form. Both checks tie the stamp to the digest of the signer's signature value, refuse
 * times after `now`, and check the chain as of the stamp's own time. OpenSSL objects sit in owning
 * pointers, so every early return frees them.
 */
#include "launch/timestamp.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ts.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>

#include "launch/openssl_ptr.h"
#include "launch/trust_store.h"

namespace launch {

namespace {

constexpr const char* kRfc3161TokenOid = "1.3.6.1.4.1.311.3.3.1";

using launch_ssl::Deleter;
using launch_ssl::MdCtxPtr;
using launch_ssl::Pkcs7Ptr;
using launch_ssl::StoreCtxPtr;
using launch_ssl::StorePtr;
using SignerInfoPtr =
    std::unique_ptr<PKCS7_SIGNER_INFO, Deleter<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>>;
using TstInfoPtr = std::unique_ptr<TS_TST_INFO, Deleter<TS_TST_INFO, TS_TST_INFO_free>>;
using VerifyCtxPtr = std::unique_ptr<TS_VERIFY_CTX, Deleter<TS_VERIFY_CTX, TS_VERIFY_CTX_free>>;

// The DER encoding an unsigned attribute of the signer carries as its single SEQUENCE value, or
// null when the attribute is absent. `found` tells whether the attribute is there at all.
const ASN1_STRING* UnsignedSequence(PKCS7_SIGNER_INFO* signer, const char* oid, bool& found) {
  // Reset first because VerifyTimeStamp passes the same `found` to two searches, and the second
  // must not see the first result.
  found = false;
  STACK_OF(X509_ATTRIBUTE)* attributes = signer->unauth_attr;
  for (int i = 0; i < sk_X509_ATTRIBUTE_num(attributes); ++i) {
    X509_ATTRIBUTE* attribute = sk_X509_ATTRIBUTE_value(attributes, i);
    char text[64] = {};
    // The last argument 1 writes the object in dotted numeric form, the same form `oid` comes in,
    // so a match never depends on OpenSSL's short names.
    OBJ_obj2txt(text, sizeof text, X509_ATTRIBUTE_get0_object(attribute), 1);
    if (std::strcmp(text, oid) != 0) continue;
    found = true;
    // Only the first value of the first matching attribute is read; a value of any other type is
    // reported as found but null, which callers turn into Invalid.
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(attribute, 0);
    if (value == nullptr || value->type != V_ASN1_SEQUENCE || value->value.sequence == nullptr)
      return nullptr;
    return value->value.sequence;
  }
  return nullptr;
}

bool ToTime(const ASN1_TIME* value, time_t& out) {
  struct tm parts = {};
  if (value == nullptr || ASN1_TIME_to_tm(value, &parts) != 1) return false;
  // timegm reads the broken-down time as UTC, which is how ASN.1 times are kept; its failure value
  // -1 is refused.
  out = timegm(&parts);
  return out != static_cast<time_t>(-1);
}

const ASN1_OCTET_STRING* SignatureValue(PKCS7_SIGNER_INFO* signer) { return signer->enc_digest; }

TimeStamp Invalid() { return {TimeStampResult::Invalid, 0}; }

TimeStamp VerifyRfc3161(const ASN1_STRING* der, PKCS7* signature, PKCS7_SIGNER_INFO* signer,
                        const std::string& caBundle, time_t now) {
  // `p` is a local copy because d2i moves the pointer past what it parsed.
  const unsigned char* p = ASN1_STRING_get0_data(der);
  Pkcs7Ptr token(d2i_PKCS7(nullptr, &p, ASN1_STRING_length(der)));
  if (!token || !PKCS7_type_is_signed(token.get())) return Invalid();
  TstInfoPtr info(PKCS7_to_TS_TST_INFO(token.get()));
  time_t when = 0;
  // A token time later than `now` is refused, so a stamp cannot vouch for a signing in the future.
  if (!info || !ToTime(TS_TST_INFO_get_time(info.get()), when) || when > now) return Invalid();

  const ASN1_OCTET_STRING* value = SignatureValue(signer);
  if (value == nullptr) return Invalid();
  VerifyCtxPtr ctx(TS_VERIFY_CTX_new());
  if (!ctx) return Invalid();
  // The context owns what it is given: the imprinted data, the store and the extra certificates.
  BIO* data = BIO_new_mem_buf(ASN1_STRING_get0_data(value), ASN1_STRING_length(value));
  // The store is dated at the stamp's time, not at `now`, so a TSA certificate that was valid then
  // still verifies after it expires.
  X509_STORE* store = NewTrustStore(caBundle, when);
  // Nothing has been handed to the context yet, so both are freed here; the free functions accept
  // null, so whichever one was made is released.
  if (data == nullptr || store == nullptr) {
    BIO_free(data);
    X509_STORE_free(store);
    return Invalid();
  }
  TS_VERIFY_CTX_set_data(ctx.get(), data);
  TS_VERIFY_CTX_set_store(ctx.get(), store);
  if (signature->d.sign->cert != nullptr) {
    // The signature's certificates serve as untrusted chain candidates; an up-referenced copy is
    // given because the context frees what it holds, while `signature` stays the caller's.
    TS_VERIFY_CTX_set_certs(ctx.get(), X509_chain_up_ref(signature->d.sign->cert));
  }
  // Checks the token's version, the TSA signature with its chain, and that the message imprint
  // equals the hash of the BIO's bytes (the signer's signature value) under the imprint's own
  // algorithm.
  TS_VERIFY_CTX_set_flags(ctx.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_DATA);
  if (TS_RESP_verify_token(ctx.get(), token.get()) != 1) return Invalid();
  return {TimeStampResult::Valid, when};
}

bool VerifyCountersignerChain(X509* certificate, PKCS7* signature, const std::string& caBundle,
                              time_t when) {
  // The chain is built as of `when`, the countersigning time, with the signature's certificate set
  // as untrusted intermediates.
  StorePtr store(NewTrustStore(caBundle, when));
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx ||
      X509_STORE_CTX_init(ctx.get(), store.get(), certificate, signature->d.sign->cert) != 1) {
    return false;
  }
  // Countersigning certificates often carry a non-critical time-stamping usage, which OpenSSL's
  // time-stamp purpose refuses: the usage is checked below instead.
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_ANY);
  if (X509_verify_cert(ctx.get()) != 1) return false;
  // UINT32_MAX means the certificate has no extended key usage, which is accepted; otherwise time
  // stamping or any-usage must be among its usages.
  const uint32_t usage = X509_get_extended_key_usage(certificate);
  return usage == UINT32_MAX || (usage & (XKU_TIMESTAMP | XKU_ANYEKU)) != 0;
}

TimeStamp VerifyCountersignature(const ASN1_STRING* der, PKCS7* signature,
                                 PKCS7_SIGNER_INFO* signer, const std::string& caBundle,
                                 time_t now) {
  const unsigned char* p = ASN1_STRING_get0_data(der);
  SignerInfoPtr counter(d2i_PKCS7_SIGNER_INFO(nullptr, &p, ASN1_STRING_length(der)));
  // Every field dereferenced below is checked first; signed attributes are required because both
  // the stamped digest and the time come from them.
  if (!counter || counter->issuer_and_serial == nullptr || counter->digest_alg == nullptr ||
      counter->enc_digest == nullptr || counter->auth_attr == nullptr ||
      signature->d.sign->cert == nullptr) {
    return Invalid();
  }
  // Only a certificate already in the outer signature's set can be the countersigner.
  X509* certificate =
      X509_find_by_issuer_and_serial(signature->d.sign->cert, counter->issuer_and_serial->issuer,
                                     counter->issuer_and_serial->serial);
  const EVP_MD* md = EVP_get_digestbyobj(counter->digest_alg->algorithm);
  const ASN1_OCTET_STRING* value = SignatureValue(signer);
  if (certificate == nullptr || md == nullptr || value == nullptr) return Invalid();

  // The signed attributes name the digest of the signer's signature value ...
  const ASN1_OCTET_STRING* stamped = PKCS7_digest_from_attributes(counter->auth_attr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // Lengths are compared before memcmp so it reads only `length` bytes of each; for example, a
  // 20-byte attribute against a 32-byte digest fails here.
  if (stamped == nullptr ||
      EVP_Digest(ASN1_STRING_get0_data(value), static_cast<size_t>(ASN1_STRING_length(value)),
                 digest, &length, md, nullptr) != 1 ||
      static_cast<unsigned int>(ASN1_STRING_length(stamped)) != length ||
      std::memcmp(ASN1_STRING_get0_data(stamped), digest, length) != 0) {
    return Invalid();
  }
  // ... and the time ...
  const ASN1_TYPE* signingTime = PKCS7_get_signed_attribute(counter.get(), NID_pkcs9_signingTime);
  time_t when = 0;
  if (signingTime == nullptr ||
      (signingTime->type != V_ASN1_UTCTIME && signingTime->type != V_ASN1_GENERALIZEDTIME) ||
      !ToTime(signingTime->value.utctime, when) || when > now) {
    return Invalid();
  }
  // ... and the countersigner signed them.
  unsigned char* attributes = nullptr;
  // The attributes are re-encoded under a SET tag in place of their implicit tag, the form over
  // which the countersigner's signature is computed.
  const int attributesLength = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(counter->auth_attr),
                                             &attributes, ASN1_ITEM_rptr(PKCS7_ATTR_VERIFY));
  if (attributesLength <= 0 || attributes == nullptr) return Invalid();
  MdCtxPtr verify(EVP_MD_CTX_new());
  const bool signedOk =
      verify &&
      EVP_DigestVerifyInit(verify.get(), nullptr, md, nullptr, X509_get0_pubkey(certificate)) ==
          1 &&
      EVP_DigestVerify(verify.get(), ASN1_STRING_get0_data(counter->enc_digest),
                       static_cast<size_t>(ASN1_STRING_length(counter->enc_digest)), attributes,
                       static_cast<size_t>(attributesLength)) == 1;
  // Freed before either result is acted on, so no return path keeps the encoding.
  OPENSSL_free(attributes);
  // The chain is checked last, at the signed time, and only after the signature over the
  // attributes has held.
  if (!signedOk || !VerifyCountersignerChain(certificate, signature, caBundle, when))
    return Invalid();
  return {TimeStampResult::Valid, when};
}

}  // namespace

TimeStamp VerifyTimeStamp(PKCS7* signature, PKCS7_SIGNER_INFO* signer, const std::string& caBundle,
                          time_t now) {
  if (signature == nullptr || signer == nullptr || !PKCS7_type_is_signed(signature) ||
      signature->d.sign == nullptr) {
    // No signature, or one that is not signed data, gives None rather than Invalid, because there
    // is nothing to read a stamp from.
    return {};
  }
  bool found = false;
  if (const ASN1_STRING* der = UnsignedSequence(signer, kRfc3161TokenOid, found); found) {
    // A token attribute that is present decides the answer even when it fails, so a bad token is
    // never replaced by a countersignature.
    return der != nullptr ? VerifyRfc3161(der, signature, signer, caBundle, now) : Invalid();
  }
  char countersignature[64] = {};
  // The countersignature OID is written from its NID in the same dotted form that UnsignedSequence
  // compares against.
  OBJ_obj2txt(countersignature, sizeof countersignature, OBJ_nid2obj(NID_pkcs9_countersignature),
              1);
  if (const ASN1_STRING* der = UnsignedSequence(signer, countersignature, found); found) {
    return der != nullptr ? VerifyCountersignature(der, signature, signer, caBundle, now)
                          : Invalid();
  }
  return {};
}

}  // namespace launch

// Time-stamp countersignatures of an Authenticode signature.
//
// A time stamp proves when the signer's signature value existed. Two forms are read from the
// signer's unsigned attributes, the first found wins:
//  - an RFC 3161 time-stamp token (attribute 1.3.6.1.4.1.311.3.3.1): its TSA signature verifies,
//    its message imprint is the digest of the signer's signature value, and the TSA's chain
//    verifies at the stamp's time for time stamping (critical extended key usage);
//  - an Authenticode countersignature (PKCS #9 countersignature, 1.2.840.113549.1.9.6): a
//    SignerInfo by a certificate of the signature's set whose signed attributes carry the digest
//    of the signer's signature value and the signing time; its signature over those attributes
//    verifies, and its chain verifies at that time; its certificate may stamp time (extended key
//    usage time stamping, or none).
// A stamp dated after `now` is not accepted.
//
// Contract: any bytes give an answer, never a fault. Thread-safe; never throws. The objects passed
// stay owned by the caller.
#pragma once

#include <openssl/pkcs7.h>

#include <ctime>
#include <string>

namespace launch {

enum class TimeStampResult {
  None,     // the signature carries no time stamp
  Valid,    // a time stamp verified; its time is in `time`
  Invalid,  // a time stamp is present and does not verify
};

struct TimeStamp {
  TimeStampResult result = TimeStampResult::None;
  time_t time = 0;
};

TimeStamp VerifyTimeStamp(PKCS7* signature, PKCS7_SIGNER_INFO* signer, const std::string& caBundle,
                          time_t now);

}  // namespace launch

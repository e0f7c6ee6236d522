// The certificates the launcher trusts when it checks a signature chain.
//
// NewTrustStore(caBundle, at): a new store holding the PEM bundle `caBundle`, or the system's trust
// store when it is empty; chains are checked as of the time `at`. A bundle that cannot be read
// leaves the store empty, so every chain then fails as untrusted. The caller owns the store
// (X509_STORE_free); nullptr when no store could be made. Thread-safe; never throws.
#pragma once

#include <openssl/x509_vfy.h>

#include <ctime>
#include <string>

namespace launch {

X509_STORE* NewTrustStore(const std::string& caBundle, time_t at);

}  // namespace launch

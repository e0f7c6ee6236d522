// Code-signing checks of the game client before it is started.
//
// VerifySignature: the file's Authenticode signature verifies (authenticode.h says what that
// covers). VerifyCodeSigner: that, and the signing certificate's simple display name equals
// `signer` exactly (letter case counts) and its serial number is exactly the 16 bytes `serial`
// (most significant byte first). Both append readable sentences to `report` when one is given
// (UTF-8; a line feed between sentences) and log or show nothing themselves.
//
// `caBundle` names a PEM file of trusted certificates; empty means the system's trust store.
// Thread-safe; never throws; any file contents give an answer.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "launch/authenticode.h"

namespace launch {

bool VerifySignature(const std::string& path, std::string* report,
                     const std::string& caBundle = {});

bool VerifyCodeSigner(const std::string& path, const std::string& signer,
                      std::span<const uint8_t> serial, std::string* report,
                      const std::string& caBundle = {});

// The sentence VerifySignature appends for a trust answer.
std::string SignatureReportSentence(const std::string& path, const TrustAnswer& answer);

}  // namespace launch

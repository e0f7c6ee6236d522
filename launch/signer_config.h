// The expected signer of the game client, as the build and the settings name it.
//
// Settings (process-wide store): `launch.signer_name` (default VIRELDA_SIGNER_NAME of
// build_config.h), `launch.signer_serial` (default VIRELDA_SIGNER_SERIAL: 32 hex digits, most
// significant first; blanks and ":" between digits allowed) and `launch.trust_bundle` (a PEM file
// of trusted roots; empty: the system's trust store). A serial text of any other shape gives no
// bytes, which match no certificate. Thread-safe as the store is; never throws.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace config {
class SettingsTree;
}

namespace launch {

inline constexpr const char* kSignerNameKey = "launch.signer_name";
inline constexpr const char* kSignerSerialKey = "launch.signer_serial";
inline constexpr const char* kTrustBundleKey = "launch.trust_bundle";

struct ExpectedSigner {
  std::string name;
  std::vector<uint8_t> serial;  // 16 bytes, or empty when the setting is not a 16-byte serial
  std::string trustBundle;
};

ExpectedSigner ReadExpectedSigner(config::SettingsTree& settings);

std::vector<uint8_t> ParseSignerSerial(const std::string& text);

}  // namespace launch

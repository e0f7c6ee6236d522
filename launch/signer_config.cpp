/*
 * Reads the expected signer from the settings, with the build's defaults as fallback, and turns
 * the serial text into exactly 16 bytes or none.
 */
#include "launch/signer_config.h"

#include "build_config.h"
#include "config/settings_tree.h"
#include "platform/ascii_text.h"

namespace launch {

ExpectedSigner ReadExpectedSigner(config::SettingsTree& settings) {
  ExpectedSigner signer;
  signer.name = settings.GetString(kSignerNameKey, VIRELDA_SIGNER_NAME);
  signer.serial = ParseSignerSerial(settings.GetString(kSignerSerialKey, VIRELDA_SIGNER_SERIAL));
  signer.trustBundle = settings.GetString(kTrustBundleKey, "");
  return signer;
}

std::vector<uint8_t> ParseSignerSerial(const std::string& text) {
  std::vector<uint8_t> bytes;
  int high = -1;
  for (const char c : text) {
    // Blanks and colons are skipped anywhere, so "0A:1B" and "0A 1B" give the same bytes.
    if (c == ' ' || c == ':') continue;
    const int v = platform::HexDigitValue(c);
    // Any other character discards the whole serial.
    if (v < 0) return {};
    if (high < 0) {
      high = v;
    } else {
      bytes.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  // An odd digit count, or any length other than 16 bytes (e.g. 30 digits giving 15 bytes), yields
  // an empty serial.
  if (high >= 0 || bytes.size() != 16) return {};
  return bytes;
}

}  // namespace launch

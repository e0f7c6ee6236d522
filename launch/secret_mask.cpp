#include "launch/secret_mask.h"

namespace {

std::string LowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace

std::string MaskSecrets(const std::string& commandLine) {
  // A client may read switch names in either case, so they are found in either.
  std::string out = commandLine;
  for (const char* name : kSecretSwitches) {
    const std::string key = name;
    size_t at = 0;
    while ((at = LowerAscii(out).find(key, at)) != std::string::npos) {
      const size_t value = at + key.size();
      size_t end = out.find(' ', value);
      if (end == std::string::npos) end = out.size();
      out.replace(value, end - value, kSecretMask);
      at = value + std::char_traits<char>::length(kSecretMask);
    }
  }
  return out;
}

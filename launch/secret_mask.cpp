#include "launch/secret_mask.h"

#include <cstring>
#include <vector>

#include "platform/ascii_text.h"
#include "platform/process.h"

namespace launch {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Where the first secret value of the argument starts (an index into its text), or npos.
size_t SecretValueStart(const std::string& text) {
  size_t best = std::string::npos;
  for (const char* name : kSecretSwitches) {
    const size_t length = std::strlen(name);
    for (size_t at = 0; at + length <= text.size(); ++at) {
      if (at != 0 && !IsBlank(text[at - 1])) continue;
      if (platform::EqualsNoCase(text.substr(at, length), name)) {
        if (at + length < best) best = at + length;
        break;
      }
    }
  }
  return best;
}

}  // namespace

std::string MaskSecrets(const std::string& commandLine) {
  // Arguments are rewritten from the last to the first so that earlier positions stay valid.
  std::string out = commandLine;
  const std::vector<platform::CommandLineArgument> args =
      platform::SplitCommandLineWithPositions(commandLine);
  for (auto it = args.rbegin(); it != args.rend(); ++it) {
    const size_t value = SecretValueStart(it->text);
    if (value == std::string::npos) continue;
    // The value begins right after the ":" that ends the switch name.
    const size_t from = it->from[value - 1] + 1;
    out.replace(from, it->end - from, kSecretMask);
  }
  return out;
}

}  // namespace launch

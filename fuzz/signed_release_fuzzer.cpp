// The signed texts a mirror serves, release manifests and latest statements: any bytes parse or
// are refused with a message, never fault; what parses formats back into exactly its own text
// (one statement, one text), so a signature covers one meaning only.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "patch/release_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input input(data, size);
  const bool manifest = input.Flag();
  const std::string_view text = input.Rest();
  std::string error;

  if (manifest) {
    patch::ReleaseManifest m;
    if (!patch::ParseManifest(text, m, error)) {
      FUZZ_CHECK(!error.empty());
      return 0;
    }
    FUZZ_CHECK(patch::FormatManifest(m) == text);
    FUZZ_CHECK(m.files.size() <= patch::kMaxManifestFiles);
    return 0;
  }

  patch::LatestStatement latest;
  if (!patch::ParseLatest(text, latest, error)) {
    FUZZ_CHECK(!error.empty());
    return 0;
  }
  FUZZ_CHECK(text.size() <= patch::kMaxLatestBytes);
  FUZZ_CHECK(patch::FormatLatest(latest) == text);
  FUZZ_CHECK(latest.version >= 1 && latest.expires >= 0);
  return 0;
}

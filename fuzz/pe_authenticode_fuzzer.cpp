// The PE/Authenticode reader: the input is the whole file. Layout, signature blob and digested
// ranges are read without fault and stay inside the file; verification and the signer read
// answer for any bytes (against an empty trust store, so no chain is ever trusted).
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/fuzz_support.h"
#include "launch/authenticode.h"
#include "launch/pe_image.h"
#include "platform/files.h"

using namespace launch;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = fuzz::ScratchFolder() + "/game.exe";
  const std::string noRoots = fuzz::ScratchFolder() + "/no-roots.pem";
  if (!platform::WriteFile(path, std::string_view(reinterpret_cast<const char*>(data), size)))
    return 0;
  if (!platform::FileExists(noRoots) && !platform::WriteFile(noRoots, "")) return 0;

  platform::File file;
  if (!file.Open(path, platform::File::Mode::Read)) return 0;
  PeSignatureLayout layout;
  if (ReadPeSignatureLayout(file, layout) != PeLayoutResult::Ok) return 0;
  FUZZ_CHECK(layout.fileSize == size);
  FUZZ_CHECK(layout.certTableOffset + layout.certTableSize <= size);

  uint64_t digested = 0;
  FUZZ_CHECK(ForEachDigestedRange(file, layout, [&](const uint8_t*, size_t n) { digested += n; }));
  FUZZ_CHECK(digested <= size);

  std::string blob;
  if (ReadSignedDataBlob(file, layout, blob) != PeBlobResult::Found) return 0;
  FUZZ_CHECK(blob.size() <= layout.certTableSize);

  const TrustAnswer answer = VerifyAuthenticode(path, noRoots);
  FUZZ_CHECK(answer.code != trust::kSuccess);
  SignerIdentity signer;
  if (!ReadAuthenticodeSigner(path, signer))
    FUZZ_CHECK(signer.displayName.empty() && signer.serial.empty());
  return 0;
}

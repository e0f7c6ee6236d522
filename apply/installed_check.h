// Verifying an installed file against what the patch server announces: its size and the checksum
// of its bytes, read where InstallPlace says the file lives.
//
// Results, as the update scanner logs them: "ok", "packed only pass", "size failed",
// "checksum failed", "root file cannot found"/"root file cannot read" (launcher and native files),
// "raw file cannot found"/"raw file cannot read" (loose resources), "packed file cannot found",
// "cannot open packed file", "cannot read packed file" (archive entries).
//
// Contract: one check at a time per instance (it keeps its read buffer); any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "apply/install_place.h"
#include "platform/env.h"
#include "platform/status.h"

namespace storage {
class PackedArchive;
}

namespace apply {

struct InstalledCheck {
  bool passed = false;
  std::string result;
  // A platform failure behind a result the player must be told of (not set otherwise).
  platform::Status failure;
};

class InstalledFileCheck {
 public:
  explicit InstalledFileCheck(platform::Env& env) : env_(env) {}

  // `safe`: the received name passed IsSafeRelativeName; an unsafe one is never read.
  // `archive` may be null (no archive: no entry is found).
  InstalledCheck Check(const InstallPlace& place, const std::string& received, bool safe,
                       const std::string& checksum, int32_t size, bool packedOnly,
                       storage::PackedArchive* archive);

 private:
  InstalledCheck CheckLoose(const InstallPlace& place, int32_t size, uint32_t& sum,
                            uint64_t& length);
  InstalledCheck CheckEntry(const InstallPlace& place, const std::string& name, int32_t size,
                            storage::PackedArchive& archive, uint32_t& sum, uint64_t& length);
  InstalledCheck CheckBlockEntry(storage::PackedArchive& archive, const std::string& name,
                                 int32_t size, bool summedScrambled, uint32_t& sum,
                                 uint64_t& length);
  uint8_t* Buffer();

  platform::Env& env_;
  std::unique_ptr<uint8_t[]> buffer_;  // read pieces, made on first use
};

}  // namespace apply

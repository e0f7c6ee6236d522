// Fixed constants of the scrambling codec (id 3). Every encoded settings file ever written
// depends on them: never change them.
#pragma once

#include <cstdint>

namespace config {

// Odd multiplier of the block checksum that seeds the key byte, the start and the step.
inline constexpr uint32_t kCodecChecksumMultiplier = 0x2F6B4E13u;
// Mask applied to the checksum before the step is derived; writer and reader must agree on it.
inline constexpr uint32_t kCodecStepMask = 0x7A5Du;

// deflate cannot expand data more than about 1032 times; a claimed size beyond this bound is not
// the product of any encoder and is refused before anything is allocated.
inline constexpr uint64_t kMaxInflateRatio = 1032;

}  // namespace config

// Arms a fault of the file layer's seam for one scope: the Nth call of a kind fails with an
// errno (and every later one when sticky). Disarms every fault when the scope ends.
#pragma once

#include "platform/files.h"

class ScopedFileFault {
 public:
  explicit ScopedFileFault(platform::FileFault fault) { platform::ArmFileFault(fault); }
  ~ScopedFileFault() { platform::DisarmFileFaults(); }
  ScopedFileFault(const ScopedFileFault&) = delete;
  ScopedFileFault& operator=(const ScopedFileFault&) = delete;
};

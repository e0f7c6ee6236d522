// The running system's network over the running system's Env, for tests whose scanner needs
// nothing else.
#pragma once

#include "patch/network.h"
#include "platform/env.h"

namespace test_support {

inline patch::Network& SystemNetwork() {
  static patch::SystemNetwork network(platform::Env::Default());
  return network;
}

}  // namespace test_support
